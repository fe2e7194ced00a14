/*
 * Sorts an asio error by order of tests: success, lost peer, cancelled operation, system error,
 * then a fallback.
 */
#include "RIVO_AsioErrors.h"

#include "rivo/RIVO_Tools.h"

RIVOErr_t RIVO_AsioErrors::Map(const asio::error_code& ec) {
  if (!ec) return kRIVO_Ok;
  if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
      ec == asio::error::connection_aborted || ec == asio::error::not_connected ||
      ec == asio::error::shut_down || ec == asio::error::timed_out || ec == asio::error::network_reset) {
    return kRIVO_ErrConnectionDown;
  }
  // Tested before the category, since a cancelled operation also carries a system code.
  if (ec == asio::error::operation_aborted) return kRIVO_ErrNotOpen;
  if (ec.category() == asio::system_category()) return RIVO_Tools::FromSystemError(ec.value());
  return kRIVO_ErrNotOpen;
}

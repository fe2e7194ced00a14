// One export macro per deliverable. Symbols are hidden by default; only what
// carries its library's macro crosses the library boundary.
#ifndef TVK_EXPORT_H
#define TVK_EXPORT_H

#if defined(_WIN32)
#define TVK_DLL_EXPORT __declspec(dllexport)
#define TVK_DLL_IMPORT __declspec(dllimport)
#else
#define TVK_DLL_EXPORT __attribute__((visibility("default")))
#define TVK_DLL_IMPORT __attribute__((visibility("default")))
#endif

#ifdef TVK_BUILDING_CONF
#define TVK_CONF_API TVK_DLL_EXPORT
#else
#define TVK_CONF_API TVK_DLL_IMPORT
#endif

#ifdef TVK_BUILDING_CORE
#define TVK_CORE_API TVK_DLL_EXPORT
#else
#define TVK_CORE_API TVK_DLL_IMPORT
#endif

#ifdef TVK_BUILDING_DRIVERS
#define TVK_DRIVERS_API TVK_DLL_EXPORT
#else
#define TVK_DRIVERS_API TVK_DLL_IMPORT
#endif

#ifdef TVK_BUILDING_LOGGER
#define TVK_LOGGER_API TVK_DLL_EXPORT
#else
#define TVK_LOGGER_API TVK_DLL_IMPORT
#endif

#endif

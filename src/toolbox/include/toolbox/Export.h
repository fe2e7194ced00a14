/*
 * Makes marked symbols visible outside the library, on Windows and elsewhere.
 */
#ifndef TOOLBOX_EXPORT_H
#define TOOLBOX_EXPORT_H
#if defined(_WIN32)
#define TOOLBOX_API __declspec(dllexport)
#else
#define TOOLBOX_API __attribute__((visibility("default")))
#endif
#endif

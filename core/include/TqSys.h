/*
 * TqSys: the core library every program of the system links.
 *
 * Runtime (errors, printf, time values, decimals, INI access, logging), schemes, records and
 * messages, and the client side of the router protocol. Every function is a plain C function;
 * unless a section says otherwise it returns a TqErr, 0 for success. Handles are opaque;
 * memory that the library hands out is freed through the library's own functions.
 */
#ifndef TQSYS_H
#define TQSYS_H

#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>
#include <wchar.h>

#if defined(__GNUC__)
#define TQSYS_API __attribute__((visibility("default")))
#else
#define TQSYS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ===================================================================== Errors */

/* facility << 12 | index; 0 is success. */
typedef uint32_t TqErr;

/* ===================================================================== Time values */

/* ===================================================================== Decimal numbers */

/* ===================================================================== Printf engine */

/* ===================================================================== INI access */

/* ===================================================================== Type codes */

/* ===================================================================== Logging */

/* ===================================================================== Binary composer and parser */

/* ===================================================================== Messages */

/* ===================================================================== Local passwords */

#ifdef __cplusplus
}
#endif

#endif /* TQSYS_H */

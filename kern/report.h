#pragma once

// Reporting errors the base library has caught: printers for error and catch-point lines, pretty_print_exception,
// which logs a caught error through the process-wide logger, and the catch ladder that every catch site follows.

#include <cstdint>
#include <functional>
#include <string>

#include "kern/log_guard.h"
#include "kern/callstack.h"
#include "kern/exception.h"

// Receives one report line with the file and line it concerns (null file and 0 when none). The context is passed
// through unchanged; the library passes the log level in it (see level_context).
typedef void (*exception_printer_t)(void* context, const char* text, const char* file, int line);

inline void* level_context(int level) { return reinterpret_cast<void*>(static_cast<intptr_t>(level)); }

// Logs the line at the level held by the context: "%s" without a place, "%s @ %s:%d" with one ("UNKNOWN" for a
// null file).
void default_print_exception(void* context, const char* text, const char* file, int line);

// Prints a chain of catch points, "at" for the first and "by" for the later ones; only while backtraces are on.
// A null printer means default_print_exception.
void print_catch_points(const point_t* first, void* context, exception_printer_t printer, int indent);

// Prints the calling thread's current catch point; only while backtraces are on.
void print_current_catch_point(void* context, exception_printer_t printer, int indent);

// Prints an error and its causes, one line each ("<class>: <reason>"), each cause indented one blank more.
void print_exception_chain(const d_exception_t* first, void* context, exception_printer_t printer, int indent);

// Logs a caught error at the level through if_logger_t::Log, one line per " because of " piece. With a format
// and an argument the text is the format applied to the argument; with only one of them that text literally;
// with neither, a text made from the shell. Any of the last three may be null.
void pretty_print_exception(int level, const char* format, const char* argument, const d_exception_t_shell_t* shell,
                            log_guard_n::site_t place = log_guard_n::here());

// Called by the catch ladder after it has logged an unexpected exception; does nothing.
void unexpected_exception_hook();

// The catch ladder: call inside a catch (...) block of a site that must not let an error escape. It identifies
// the exception being handled, takes its error text and logs the site's failure text at the level. With
// _d_exception_t::no_catch_all set, an exception of unknown type is rethrown.
//
// The format's only conversion, a %s, takes the error text:
//   catch (...) { report_caught_exception(1, "[Request] Request callback handler has failed because of %s"); }
void report_caught_exception(int level, const char* format, log_guard_n::site_t place = log_guard_n::here());
// For sites whose text has more parts: make_text builds the whole failure text from the error text.
void report_caught_exception(int level, const std::function<std::string(const char* error)>& make_text,
                             log_guard_n::site_t place = log_guard_n::here());

/*
 * Turns a caught exception into log lines. report_caught_exception goes through run_ladder, which
 * finds the exception's type by rethrowing it and hands an error text, with the shell if there is
 * one, to pretty_print_exception. That logs the failure text split into pieces and, while
 * backtraces are on, the error chain with its catch points or else the thread's current catch
 * point. The chain and catch-point printers write through a replaceable printer function whose
 * context pointer carries the log level.
 */
#include "kern/report.h"

#include <new>

#include "kern/kernel.h"
#include "kern/log_guard.h"
#include "kern/logger.h"
#include "kern/lstr.h"

namespace {

const char separator[] = " because of ";
constexpr int separator_length = sizeof(separator) - 1;

int context_level(void* context) { return static_cast<int>(reinterpret_cast<intptr_t>(context)); }

exception_printer_t printer_or_default(exception_printer_t printer) {
  return printer ? printer : default_print_exception;
}

bool logger_enabled(int level) {
  const logger_slot_t::pin_t log = if_logger_t::Log.pin();
  return log && log->is_enabled(level);
}

// A format without an argument is returned as it is, so percent signs in it stay literal; the
// shell is consulted only when both texts are null.
std::string pretty_text(const char* format, const char* argument, const d_exception_t_shell_t* shell) {
  if (format && argument) return str_format(format, argument);
  if (format) return format;
  if (argument) return argument;
  if (shell && shell->what()) return str_format("General error \"%s\" detected", shell->what());
  return "BUG! pretty_print_exception() without any message";
}

// One line per " because of " piece: every piece but the first indented by two blanks, every piece but the last
// followed by the separator.
void log_pieces(int level, const std::string& text) {
  const logger_slot_t::pin_t log = if_logger_t::Log.pin();
  if (!log) return;
  lstr_t rest(text);
  const lstr_t sep(separator_length, separator);
  int indent = 0;
  for (;;) {
    // A piece with null data means no separator was left, and rest then holds the final piece. "A
    // because of B" gives the lines "A because of " and "  B".
    const lstr_t piece = rest.split_by(sep, true);
    const bool last = piece.data == nullptr;
    const lstr_t shown = last ? rest : piece;
    // The indent serves as a precision on the two-blank string: 0 prints nothing of it, 2 prints
    // both.
    log->print(level, "%-.*s%.*s%.*s", indent, "  ", static_cast<int>(shown.length), shown.data,
               last ? 0 : separator_length, separator);
    if (last) return;
    indent = 2;
  }
}

// The rungs, in order; report logs the site's text for the error text and the caught shell (if any).
void run_ladder(const std::function<void(const char* error, const d_exception_t_shell_t* shell)>& report) {
  try {
    // Works only while an exception is being handled; with none active, a bare throw terminates
    // the process. Derived types are caught before their bases, or the base handler would take
    // them.
    throw;
  } catch (const SEH_exception_shell_t& e) {
    report(e.what(), &e);
    unexpected_exception_hook();
  } catch (const d_exception_t_shell_t& e) {
    report(e.what(), &e);
  } catch (const std::bad_alloc&) {
    report("no enough memory", nullptr);
  } catch (const std::exception& e) {
    report(e.what(), nullptr);
  } catch (...) {
    if (_d_exception_t::no_catch_all) throw;
    report("general error", nullptr);
    unexpected_exception_hook();
  }
}

}  // namespace

void default_print_exception(void* context, const char* text, const char* file, int line) {
  const int level = context_level(context);
  if (!logger_enabled(level)) return;
  const logger_slot_t::pin_t log = if_logger_t::Log.pin();
  if (!file && line == 0) {
    log->print(level, "%s", text);
    return;
  }
  log->print(level, "%s @ %s:%d", text, file ? file : "UNKNOWN", line);
}

void print_catch_points(const point_t* first, void* context, exception_printer_t printer, int indent) {
  if (!_d_exception_t::backtrace_enabled || !first) return;
  printer = printer_or_default(printer);
  const std::string blanks(indent > 0 ? indent : 0, ' ');
  const char* word = "at";
  for (const point_t* point = first; point; point = point->link()) {
    const std::string line = blanks + word + " " + (point->function() ? point->function() : "(unnamed)");
    printer(context, line.c_str(), point->file(), point->line());
    word = "by";
  }
}

void print_current_catch_point(void* context, exception_printer_t printer, int indent) {
  if (!_d_exception_t::backtrace_enabled) return;
  printer = printer_or_default(printer);
  const point_t* current = callstack_t::current();
  if (!current) {
    printer(context, "Last message cought with no stack information", nullptr, 0);
    return;
  }
  printer(context, "Last message cought at following point", nullptr, 0);
  print_catch_points(current, context, printer, indent + 2);
}

void print_exception_chain(const d_exception_t* first, void* context, exception_printer_t printer, int indent) {
  printer = printer_or_default(printer);
  // Starting at 0, the second cause is printed with 2 blanks and its catch points with 4.
  for (const d_exception_t* error = first; error; error = error->cause(), ++indent) {
    std::string line(indent > 0 ? indent : 0, ' ');
    line += error->class_name() ? error->class_name() : "unknown_type";
    line += ": ";
    line += error->reason() ? error->reason() : "(no reason)";
    printer(context, line.c_str(), error->file(), error->line());
    if (_d_exception_t::backtrace_enabled) print_catch_points(error->snapshot(), context, printer, indent + 2);
  }
}

void pretty_print_exception(int level, const char* format, const char* argument, const d_exception_t_shell_t* shell,
                            log_guard_n::site_t place) {
  const log_guard_n::line_site_t site(place);
  // Only the failure text uses the caller's level; the chain and the catch points go out at level
  // 4, which default_print_exception checks by itself.
  if (logger_enabled(level)) log_pieces(level, pretty_text(format, argument, shell));
  if (!_d_exception_t::backtrace_enabled) return;
  if (shell) {
    print_exception_chain(shell->object(), level_context(4), nullptr, 0);
    return;
  }
  print_current_catch_point(level_context(4), nullptr, 0);
}

void unexpected_exception_hook() {}

void report_caught_exception(int level, const char* format, log_guard_n::site_t place) {
  run_ladder([&](const char* error, const d_exception_t_shell_t* shell) {
    pretty_print_exception(level, format, error, shell, place);
  });
}

void report_caught_exception(int level, const std::function<std::string(const char* error)>& make_text,
                             log_guard_n::site_t place) {
  run_ladder([&](const char* error, const d_exception_t_shell_t* shell) {
    const std::string text = make_text(error);
    // Goes in as a format without an argument, so percent signs in the built text are not
    // interpreted.
    pretty_print_exception(level, text.c_str(), nullptr, shell, place);
  });
}

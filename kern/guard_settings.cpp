/*
 * Turns the settings record into one line of blank-separated tokens and back. Loading resets the
 * record, splits the line and walks the tokens with one shared position that each read advances,
 * so fields must be read in the order the store side writes them. The version comes first because
 * it decides which settings follow; the counted items and e-mail entries come last. Both
 * directions take the setting order from one function, which keeps them in step.
 */
#include "kern/guard_settings.h"

#include <new>

#include "kern/exception.h"
#include "kern/number.h"
#include "kern/text.h"

namespace {

constexpr size_t least_tokens = 14;
constexpr size_t email_tokens = 7;
constexpr d_int32_t first_version = 1;
constexpr d_int32_t last_version = 4;

// Tokens of the fixed part (counts included) for versions 1 to 4.
constexpr size_t fixed_tokens[] = {0, 14, 15, 16, 18};

// A run of blanks separates like a single one, so no token is empty: "4  10" yields length 1 at
// offset 0 and length 2 at offset 3.
szn_tokens_t split_at_blanks(const std::string& text) {
  szn_tokens_t tokens;
  size_t start = text.find_first_not_of(' ');
  while (start != std::string::npos) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    tokens.emplace_back(static_cast<d_uint32_t>(end - start), text.data() + start);
    start = text.find_first_not_of(' ', end);
  }
  return tokens;
}

d_int32_t number_at(const szn_tokens_t& tokens, size_t& position) {
  // Nothing checks the bounds here; callers must know that a token is left. The cast turns
  // 4294967295 back into -1.
  return static_cast<d_int32_t>(string_to_num(tokens[position++]));
}

std::string text_at(const szn_tokens_t& tokens, size_t& position) {
  std::string text;
  dequote_string(tokens[position++], text);
  return text;
}

void put_number(std::string& out, d_int32_t value) {
  if (!out.empty()) out += ' ';
  append_ulong(static_cast<d_uint32_t>(value), out);
}

void put_text(std::string& out, const std::string& value) {
  if (!out.empty()) out += ' ';
  quote_string(value.data(), value.size(), out);
}

// Appends tokens produced into a fresh string, so that their blanks do not depend on what out held before.
template <typename Write>
void append_tokens(std::string& out, Write write) {
  std::string tokens;
  write(tokens);
  if (!out.empty() && !tokens.empty()) out += ' ';
  out += tokens;
}

}  // namespace

void tervin_nt_settings_t::email_t::clear() {
  text_1.clear();
  text_2.clear();
  text_3.clear();
  text_4.clear();
  number = -1;
  text_5.clear();
  text_6.clear();
}

void tervin_nt_settings_t::email_t::load(errorinfo_t& error, const szn_tokens_t& tokens, size_t& position) {
  KERN_CATCH_POINT();
  // Testing position first keeps the unsigned subtraction from wrapping. With 20 tokens and
  // position 14 only 6 are left, so the entry is refused before a field is read.
  if (position > tokens.size() || tokens.size() - position < email_tokens) {
    error.error_text = "emails item number less than 7";
    return;
  }
  text_1 = text_at(tokens, position);
  text_2 = text_at(tokens, position);
  text_3 = text_at(tokens, position);
  text_4 = text_at(tokens, position);
  try {
    number = static_cast<d_int32_t>(string_to_num(tokens[position]));
  } catch (d_exception_t_shell_t& e) {
    error.error_text = e.what();
  }
  // Stepping past the number outside the try block keeps the last two texts aligned even when the
  // number was bad.
  ++position;
  text_5 = text_at(tokens, position);
  text_6 = text_at(tokens, position);
}

void tervin_nt_settings_t::email_t::store(std::string& out) const {
  KERN_CATCH_POINT();
  append_tokens(out, [this](std::string& tokens) {
    put_text(tokens, text_1);
    put_text(tokens, text_2);
    put_text(tokens, text_3);
    put_text(tokens, text_4);
    put_number(tokens, number);
    put_text(tokens, text_5);
    put_text(tokens, text_6);
  });
}

void tervin_nt_settings_t::clear() {
  items.clear();
  emails.clear();
  version = 2;
  // Texts older than version 4 lack some of these settings, which then keep the -1 given here.
  for (d_int32_t* setting : {&setting_1, &setting_3, &setting_4, &setting_5, &setting_6, &setting_7, &setting_8,
                             &setting_9, &setting_10, &setting_11, &setting_12, &setting_13, &setting_15})
    *setting = -1;
  setting_2 = 0;
  setting_14 = 10;
}

std::vector<d_int32_t*> tervin_nt_settings_t::settings_in_text_order() {
  std::vector<d_int32_t*> order;
  // Version 1 yields the 11 common settings, version 4 all 15. With the version token and the two
  // counts that makes 14 and 18, so fixed_tokens must change together with this list.
  if (version >= 2) order.push_back(&setting_15);
  if (version >= 3) order.push_back(&setting_6);
  if (version >= 4) {
    order.push_back(&setting_7);
    order.push_back(&setting_9);
  }
  for (d_int32_t* setting : {&setting_1, &setting_2, &setting_3, &setting_4, &setting_5, &setting_8, &setting_10,
                             &setting_11, &setting_12, &setting_13, &setting_14})
    order.push_back(setting);
  return order;
}

std::vector<const d_int32_t*> tervin_nt_settings_t::settings_in_text_order() const {
  // The cast only lets both overloads share one order; callers get pointers to const.
  std::vector<d_int32_t*> order = const_cast<tervin_nt_settings_t*>(this)->settings_in_text_order();
  return std::vector<const d_int32_t*>(order.begin(), order.end());
}

void tervin_nt_settings_t::load(const std::string& text) {
  KERN_CATCH_POINT();
  clear();
  error_text.clear();
  try {
    read_fields(split_at_blanks(text));
  } catch (std::bad_alloc&) {
    throw;
  } catch (std::exception& e) {
    error_text = e.what();
  }
}

void tervin_nt_settings_t::read_fields(const szn_tokens_t& tokens) {
  if (tokens.size() < least_tokens) {
    error_text = "tervin/nt registry item number less than 14";
    return;
  }
  size_t position = 0;
  version = number_at(tokens, position);
  if (version < first_version || version > last_version) {
    error_text = "invalid Tervin/NT settings version #" + std::to_string(version) + ", expected 1..4";
    return;
  }
  // The range check above also keeps this index inside the table.
  size_t needed = fixed_tokens[version];
  if (tokens.size() < needed) {
    error_text = "Tervin/NT V" + std::to_string(version) + " registry items number less than " + std::to_string(needed);
    return;
  }
  for (d_int32_t* setting : settings_in_text_order()) *setting = number_at(tokens, position);
  // As unsigned, a negative count becomes huge and fails the check below. In version 1 with 16
  // tokens, position is now 13, so at most 16 - 13 - 1 = 2 items pass.
  d_uint32_t item_count = static_cast<d_uint32_t>(number_at(tokens, position));
  // The e-mail count is a token of the fixed part too, so it must remain after the items.
  if (item_count > tokens.size() - position - 1) {
    error_text = "tervin/nt items number " + std::to_string(item_count) + " exceeds the tokens left";
    return;
  }
  for (d_uint32_t i = 0; i < item_count; ++i) items.push_back(text_at(tokens, position));
  d_uint32_t email_count = static_cast<d_uint32_t>(number_at(tokens, position));
  // An excessive e-mail count needs no check of its own: the first entry short of seven tokens
  // sets the error and ends the loop. The failed entry is dropped, earlier ones stay.
  for (d_uint32_t i = 0; i < email_count; ++i) {
    email_t email;
    email.load(*this, tokens, position);
    if (!error_text.empty()) return;
    emails.push_back(email);
  }
}

void tervin_nt_settings_t::store(std::string& out) const {
  KERN_CATCH_POINT();
  append_tokens(out, [this](std::string& tokens) {
    put_number(tokens, version);
    for (const d_int32_t* setting : settings_in_text_order()) put_number(tokens, *setting);
    put_number(tokens, static_cast<d_int32_t>(items.size()));
    for (const std::string& item : items) put_text(tokens, item);
    put_number(tokens, static_cast<d_int32_t>(emails.size()));
    for (const email_t& email : emails) email.store(tokens);
  });
}

#pragma once

// The settings record of the suite's file guard for Windows NT with its e-mail notification entries, and their
// one-line text form: blank-separated tokens, numbers as unsigned 32-bit decimals (-1 travels as 4294967295),
// texts %-escaped. Loading never throws on bad text: the error is left in the record's errorinfo_t base.

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "kern/amtypes.h"
#include "kern/common.h"
#include "kern/lstr.h"

// The tokens of one text.
typedef std::deque<lstr_t> szn_tokens_t;

class errorinfo_t : public virtual if_root_t {
public:
  // The text of the last load error; empty when none.
  std::string error_text;
};

class tervin_nt_settings_t : public virtual errorinfo_t {
public:
  class email_t : public virtual if_root_t {
  public:
    email_t() { clear(); }
    void clear();
    // Reads seven tokens from position and moves past them; too few tokens or a bad number set the error text.
    virtual void load(errorinfo_t& error, const szn_tokens_t& tokens, size_t& position);
    // Appends the seven tokens, blanks between them.
    virtual void store(std::string& out) const;

    std::string text_1, text_2, text_3, text_4;
    d_int32_t number = -1;
    std::string text_5, text_6;
  };

  tervin_nt_settings_t() { clear(); }
  // Defaults: version 2, setting_2 0, setting_14 10, every other setting -1; no items, no e-mails.
  virtual void clear();
  // Replaces the record with the text's content; what was read before a failure stays.
  virtual void load(const std::string& text);
  virtual void store(std::string& out) const;

  std::vector<std::string> items;
  std::vector<email_t> emails;
  d_int32_t version = 2;
  d_int32_t setting_1 = -1, setting_2 = 0, setting_3 = -1, setting_4 = -1, setting_5 = -1, setting_6 = -1,
            setting_7 = -1, setting_8 = -1, setting_9 = -1, setting_10 = -1, setting_11 = -1, setting_12 = -1,
            setting_13 = -1, setting_14 = 10, setting_15 = -1;

private:
  // The settings in the order of the text form for the record's version.
  std::vector<d_int32_t*> settings_in_text_order();
  std::vector<const d_int32_t*> settings_in_text_order() const;
  void read_fields(const szn_tokens_t& tokens);
};

#pragma once

// Small texts about the program and the host, address and quoted texts, and file masks. Masks know two wildcards:
// '*' (any run of characters, slashes included) and '?' (exactly one character); every other character stands for
// itself. No function keeps state; all may run on any thread at once.

#include <set>
#include <string>

std::string agent_version();
std::string os_name();

// A fresh UUID text of 36 characters.
std::string uuid_string();

// The current Unix time in decimal seconds.
std::string unix_time_text();

// Exactly "local"; case counts.
bool is_local(const std::string& host);

// The text after the first '@' of an address (possibly empty, possibly holding more '@'); "local" without one.
std::string address_host(const std::string& address);

bool is_local_address(const std::string& address);

// The text without leading and trailing blanks, tabs, LF, VT, FF and CR.
std::string trimmed(std::string text);

// Strips one pair of equal enclosing quotes (" or ') from a text of at least three characters.
void unquote(std::string& text);

// A backslash before every blank, backslash, & * ? ! ; < > ' and ", for showing a command line in a log.
std::string escape_special_chars(const std::string& text);

// The anchored regular expression (Boost, Perl syntax) that matches what the mask matches.
std::string mask_to_regex(const std::string& mask);

// Whether the whole text matches the mask, ASCII letter case ignored. Matching never returns to any '*' but the
// last one met, so its time grows with the text's length (times at most the length of a piece of the mask between
// two '*'s), never exponentially with the count of '*'s; it never throws. ']' and '}' are plain characters like
// every character but '*' and '?'.
bool match_mask(const std::string& text, const std::string& mask);

// Adds to out the path ("dir/name") of every entry of the directory that is a regular file, symbolic links
// followed, and whose file name matches the mask as match_mask does, but with letter case counting. The mask is
// matched against the name alone: a mask such as "quelt*.vdb" names files, not paths. A missing or
// unreadable directory raises Boost.Filesystem's error; out keeps what was added before it.
void list_dir_by_mask(const std::string& dir, const std::string& mask, std::set<std::string>& out);

// Splits the pattern at its last '/' into a directory and a mask and lists as list_dir_by_mask does; without a
// '/' it lists "." (results begin with "./"); a pattern with its only '/' in front lists the root directory.
void glob_files(const std::string& pattern, std::set<std::string>& out);

/*
 * Checks the grammar of the definition files by recording what the parser delivers. run() parses
 * one text with a fresh recorder and returns the callbacks as lines, ending in "ok" or the text of
 * the exception, so that one comparison covers both results and their order. Components are
 * delivered while parsing goes on: a fault late in a text comes after the components already read.
 * The last two tests cover reuse of a parser, a missing error callback and an exception thrown by
 * the component callback.
 */
#include "agent/amc_parser.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Records every callback as one line of text, so a case can state the whole outcome at once.
struct recorder_t {
  // Both callbacks append here, so the list also shows whether a component was delivered before or
  // after an error.
  std::vector<std::string> calls;

  // The separator depends on the text so far being empty, not on the position, so a leading empty
  // item leaves no trace: "" and "a" give "a".
  static std::string join(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : "|") + item;
    return text;
  }

  // The callbacks capture this, so the recorder must outlive the parser and stay where it is.
  // Without the flag, on_error remains an empty function.
  std::unique_ptr<amc_parser_t> make_parser(bool with_error_callback = true) {
    amc_parser_t::error_callback_t on_error;
    if (with_error_callback) on_error = [this](const std::string& message) { calls.push_back("error: " + message); };
    return create_amc_parser(
        [this](const std::string& app, uint32_t id, const std::vector<std::string>& files, const std::string& component,
               const std::vector<std::string>& sections) {
          calls.push_back(app + " " + std::to_string(id) + " [" + join(files) + "] " + component + " [" +
                          join(sections) + "]");
        },
        on_error);
  }
};

// Runs one content and returns the calls followed by "ok" or "throw: <text>".
std::vector<std::string> run(const std::string& content) {
  // Declared before the parser, so it is destroyed after it and the captured pointer stays valid.
  // A std::runtime_error becomes a line of the result; other exceptions fail the test.
  recorder_t recorder;
  auto parser = recorder.make_parser();
  try {
    parser->parse(content);
    recorder.calls.push_back("ok");
  } catch (const std::runtime_error& e) {
    recorder.calls.push_back(std::string("throw: ") + e.what());
  }
  return recorder.calls;
}

// A rule broken inside a definition yields two lines: this message through the error callback,
// with the expected item appended, and then the exception text below.
const std::string expected_prefix = "error: [Metaconfig data] Parse error: Expected ";
const std::string not_whole = "throw: Not the whole file was parsed";

// Holds a comment line, keywords in mixed case, both kinds of file clause and a component name
// with an escaped blank.
const char* const example =
    "# scanning daemon\n"
    "application daemon id 7\n"
    "conffile /etc/scanner/daemon.conf\n"
    "INIFILE /etc/scanner/common.ini\n"
    "Components\n"
    "daemon Daemon, Logging\n"
    "Update\\ Task Updater\n"
    "EndComponents\n"
    "EndApplication\n";

// The head carries the name, the id and any file clauses; the default body is a component c with
// one section s. The result has no final line feed, which lets a case append text that must end
// the input.
std::string one_app(const std::string& head, const std::string& body = "c s") {
  return "application " + head + " components " + body + " endcomponents endapplication";
}

}  // namespace

// The component callback gets the complete file list each time, in written order and with conffile
// and inifile entries mixed. The backslash joins "Update Task" into one name.
TEST(amc_parser, example_file_gives_two_components_in_order) {
  EXPECT_EQ((std::vector<std::string>{
                "daemon 7 [/etc/scanner/daemon.conf|/etc/scanner/common.ini] daemon [Daemon|Logging]",
                "daemon 7 [/etc/scanner/daemon.conf|/etc/scanner/common.ini] Update Task [Updater]", "ok"}),
            run(example));
}

// Each row gives a text and the complete list of lines that run() must return, so an additional
// callback fails the row as surely as a missing one.
TEST(amc_parser, table_of_texts) {
  struct case_t {
    const char* name;
    std::string content;
    std::vector<std::string> expected;
  };
  // Ids end at 4294967295, the largest 32-bit value; one more is refused as a number instead of
  // wrapping to 0. A carriage return after 7 spoils the number just as a letter does. In "c s, d
  // e" the comma makes d a section of c, e becomes a component name, and endcomponents, being a
  // keyword, cannot be its section. After "c s," the component is still delivered and the comma is
  // what fails. A stray endapplication reaches no expectation, so the exception comes without an
  // error line.
  const case_t cases[] = {
      {"keywords ignore case", "APPLICATION a Id 1 ConfFile f inifile g COMPONENTS c s ENDCOMPONENTS EndApplication",
       {"a 1 [f|g] c [s]", "ok"}},
      {"keyword prefixes are words", one_app("applications id 1", "idx s"), {"applications 1 [] idx [s]", "ok"}},
      {"numeric name must be quoted", one_app("123 id 1"), {expected_prefix + "<Application name>", not_whole}},
      {"quoted numeric name", one_app("\"123\" id 1"), {"123 1 [] c [s]", "ok"}},
      {"quoted id is a word", one_app("a id \"7\""), {expected_prefix + "<Application number>", not_whole}},
      {"7a is a word", one_app("a id 7a"), {expected_prefix + "<Application number>", not_whole}},
      {"negative id", one_app("a id -7"), {expected_prefix + "<Application number>", not_whole}},
      {"leading zeros", one_app("a id 0007"), {"a 7 [] c [s]", "ok"}},
      {"largest id", one_app("a id 4294967295"), {"a 4294967295 [] c [s]", "ok"}},
      {"id above 32 bits is an error", one_app("a id 4294967296"),
       {expected_prefix + "<Application number>", not_whole}},
      {"keyword as first section", one_app("a id 1", "c components"),
       {expected_prefix + "<list><Section name><Comma>", not_whole}},
      {"quoted keyword section", one_app("a id 1", "c \"components\""), {"a 1 [] c [components]", "ok"}},
      {"escaped and quoted specials", one_app("a id 1", "c \"a b, #c\", a\\ b\\,\\ \\#c"),
       {"a 1 [] c [a b, #c|a b, #c]", "ok"}},
      {"backslash n is the letter n", one_app("a\\nb id 1"), {"anb 1 [] c [s]", "ok"}},
      {"quoted word spans lines", one_app("\"x\ny\" id 1"), {"x\ny 1 [] c [s]", "ok"}},
      {"unclosed quote", "application \"abc id 1", {expected_prefix + "<Application name>", not_whole}},
      {"last line comment without line feed", one_app("a id 1") + "\n# end", {"a 1 [] c [s]", "ok"}},
      {"carriage return after id", "application a id 7\r\ncomponents c s endcomponents endapplication",
       {expected_prefix + "<Application number>", not_whole}},
      {"trailing comma before endcomponents", one_app("a id 1", "c s,"),
       {"a 1 [] c [s]", expected_prefix + "<EndComponents>", not_whole}},
      {"no components", one_app("a id 1", ""), {expected_prefix + "<Component definition>", not_whole}},
      {"component without sections", one_app("a id 1", "c"),
       {expected_prefix + "<list><Section name><Comma>", not_whole}},
      {"repeated conffile stays twice", one_app("a id 1 conffile f conffile f"), {"a 1 [f|f] c [s]", "ok"}},
      {"second word after name", one_app("a b id 1"), {expected_prefix + "<Id>", not_whole}},
      {"second id", one_app("a id 1 id 2"), {expected_prefix + "<Components>", not_whole}},
      {"conffile after component", one_app("a id 1", "c s conffile f"),
       {"a 1 [] c [s]", expected_prefix + "<EndComponents>", not_whole}},
      {"conffile right after components", one_app("a id 1", "conffile f c s"),
       {expected_prefix + "<Component definition>", not_whole}},
      {"missing endapplication", "application a id 1 components c s endcomponents",
       {"a 1 [] c [s]", expected_prefix + "<EndApplication>", not_whole}},
      {"trailing comma makes next name a section", one_app("a id 1", "c s, d e"),
       {"a 1 [] c [s|d]", expected_prefix + "<list><Section name><Comma>", not_whole}},
      {"second definition lacks endcomponents",
       one_app("a id 1", "c s d t") + "\napplication b id 2 components e u endapplication",
       {"a 1 [] c [s]", "a 1 [] d [t]", "b 2 [] e [u]", expected_prefix + "<EndComponents>", not_whole}},
      {"stray endapplication", one_app("a id 1") + " endapplication", {"a 1 [] c [s]", not_whole}},
      {"empty content", "", {"throw: Parse failed due to syntax errors"}},
      {"comments only", "# one\n# two\n", {not_whole}},
      {"not starting with application", "id 1", {not_whole}},
      {"repeated names are delivered", one_app("a id 1", "c s, s c t"), {"a 1 [] c [s|s]", "a 1 [] c [t]", "ok"}},
      {"one definition over many lines with comments",
       "application # n\n a\\\n id # i\n 1 components\n c # x\n s , # y\n t endcomponents endapplication\n",
       {"a 1 [] c [s|t]", "ok"}},
      {"empty quoted word", one_app("\"\" id 1"), {" 1 [] c [s]", "ok"}},
      {"backslash as last byte", "application a id 1 components c s endcomponents endapplication \\", {"a 1 [] c [s]", not_whole}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, run(c.content));
  }
}

// Nothing may be left over from the first parse: the same text must give the same two calls again,
// four in total. A faulty text still throws when there is no error callback to tell.
TEST(amc_parser, reuse_delivers_the_same_calls_and_works_without_error_callback) {
  recorder_t recorder;
  auto parser = recorder.make_parser(false);
  parser->parse(example);
  parser->parse(example);
  ASSERT_EQ(4u, recorder.calls.size());
  EXPECT_EQ(recorder.calls[0], recorder.calls[2]);
  EXPECT_EQ(recorder.calls[1], recorder.calls[3]);
  // Cleared so that the final check covers the failing parse alone.
  recorder.calls.clear();
  EXPECT_THROW(parser->parse(one_app("a b id 1")), std::runtime_error);
  EXPECT_TRUE(recorder.calls.empty());
}

// The callback's own exception leaves parse() with its text unchanged, not turned into a parse
// error. Component c is the first call and d the second, which throws, so e is not delivered.
TEST(amc_parser, component_callback_exception_ends_the_parse) {
  int calls = 0;
  auto parser = create_amc_parser(
      [&calls](const std::string&, uint32_t, const std::vector<std::string>&, const std::string& component,
               const std::vector<std::string>&) {
        // Counted before the throw, so the failing call is part of the 2 expected below.
        ++calls;
        if (component == "d") throw std::runtime_error("duplicate d");
      },
      {});
  try {
    parser->parse(one_app("a id 1", "c s d t e u"));
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("duplicate d", e.what());
  }
  EXPECT_EQ(2, calls);
}

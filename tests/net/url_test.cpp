/*
 * Checks net_n::url_t in two ways: how one text is cut into host, path and query, and how a host
 * and a path given apart are joined. expect_parts copies the three slices of a url_t into strings
 * and compares them one by one, so a failure names the part that differs. The last test looks at
 * where the slices point as well as what they hold.
 */
#include "net/url.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct parts_t {
    std::string host;
    std::string path;
    std::string query;
};

parts_t parts_of(const net_n::url_t& url)
{
    return {url.host.str(), url.path.str(), url.query.str()};
}

void expect_parts(const net_n::url_t& url, const parts_t& expected)
{
    const parts_t got = parts_of(url);
    EXPECT_EQ(got.host, expected.host);
    EXPECT_EQ(got.path, expected.path);
    EXPECT_EQ(got.query, expected.query);
}

TEST(url, splits_texts_into_host_path_and_query)
{
    struct case_t {
        const char* text;
        parts_t expected;
    };
    const case_t cases[] = {
        {"http://h:8080/a/b?x=1", {"h:8080", "/a/b", "?x=1"}},
        {"HTTP://h:8080/a/b?x=1", {"h:8080", "/a/b", "?x=1"}},
        {"HtTp://h/p", {"h", "/p", ""}},
        {"h", {"h", "", ""}},
        {"h/", {"h", "", ""}},
        {"h/?q=2", {"h", "", "?q=2"}},
        {"h?q/x", {"h?q", "/x", ""}},
        {"ftp://h/p", {"ftp:", "//h/p", ""}},
        {"", {"", "", ""}},
        {"http://", {"", "", ""}},
        {"h/a?b?c", {"h", "/a", "?b?c"}},
        {"h/p?", {"h", "/p", ""}},
        {"/only/path", {"", "/only/path", ""}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.text);
        expect_parts(net_n::url_t(lstr_t(c.text)), c.expected);
    }
}

TEST(url, joins_host_and_path_with_one_slash)
{
    struct case_t {
        const char* host;
        const char* path;
        const char* text;
        parts_t expected;
    };
    const case_t cases[] = {
        {"h", "index", "h/index", {"h", "/index", ""}},
        {"h", "/index", "h/index", {"h", "/index", ""}},
        {"h", "", "h", {"h", "", ""}},
        {"http://h:81", "a?x=1", "http://h:81/a?x=1", {"h:81", "/a", "?x=1"}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " + " + c.path);
        const net_n::url_t url{lstr_t(c.host), lstr_t(c.path)};
        EXPECT_EQ(url.text, c.text);
        expect_parts(url, c.expected);
    }
}

TEST(url, slices_point_into_its_own_copy_of_the_text)
{
    std::string source = "http://h/p?q";
    const net_n::url_t url{lstr_t(source)};
    // Overwrites the characters in place with the same length, so a slice still pointing into
    // source would now read as x's.
    source.assign(source.size(), 'x');
    expect_parts(url, {"h", "/p", "?q"});
    EXPECT_GE(url.path.data, url.text.data());
    EXPECT_LE(url.path.data + url.path.length, url.text.data() + url.text.size());
}

} // namespace

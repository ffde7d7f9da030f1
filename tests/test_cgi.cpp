// test_cgi.cpp - the CGI support: the pair parser and decoder (tables of
// query strings and their fields), the lookup's results, GET and POST as
// the environment and standard input present them, the debug log line for
// line with its masked query string, allocation failures, the header lines,
// a body read byte for byte from the input a program is started with, and
// (Linux only) the example CGI module served by a real lighttpd.
#include <gtest/gtest.h>
#include <stdlib.h>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include "cgi_server.h"
#endif
#include "child_process.h"
#include "port_internal.h"
#include "test_support.h"
#include "vantrel.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// One request as the web server would hand it over; nullptr leaves the
// variable unset.
struct Request {
  const char *method = nullptr;
  const char *type = nullptr;
  const char *length = nullptr;
  const char *query = nullptr;
  std::string body;
};

#if defined(_WIN32)
// An empty value removes the variable.
void set_or_unset(const char *name, const char *value) { _putenv_s(name, value != nullptr ? value : ""); }
int duplicate(int fd) { return _dup(fd); }
void put_back(int saved, int fd) {
  _dup2(saved, fd);
  _close(saved);
}
#else
void set_or_unset(const char *name, const char *value) {
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}
int duplicate(int fd) { return dup(fd); }
void put_back(int saved, int fd) {
  dup2(saved, fd);
  close(saved);
}
#endif

// Every test runs in a fresh temporary current directory, where cgidebug.txt
// lands, and leaves no fields behind.
class Cgi : public ::testing::Test {
 protected:
  void TearDown() override { cgi_free_fields(); }

  // Puts the request into the environment and its body on standard input,
  // then runs the real cgiInit.
  int init(const Request &r) {
    set_or_unset("REQUEST_METHOD", r.method);
    set_or_unset("CONTENT_TYPE", r.type);
    set_or_unset("CONTENT_LENGTH", r.length);
    set_or_unset("QUERY_STRING", r.query);
    const std::string body_file = dir.file("body");
    vt::write_file(body_file, r.body);
    EXPECT_NE(std::freopen(body_file.c_str(), "rb", stdin), nullptr);
    return cgiInit();
  }
  int get(const char *query) { return init({"GET", nullptr, nullptr, query, ""}); }

  static Fields fields() {
    Fields out;
    for (const CGI_FIELD *f = cgi_fields(); f != nullptr; f = f->next) out.emplace_back(f->name, f->value);
    return out;
  }
  // Read as text: the log is a text file, with CR LF line ends on Windows.
  std::string log() const {
    std::ifstream in(dir.file("cgidebug.txt"));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void clear_log() const { std::filesystem::remove(dir.file("cgidebug.txt")); }

  vt::TempDir dir{true};
};

constexpr const char *kForm = "application/x-www-form-urlencoded";

TEST_F(Cgi, QueryStringsDecodeToTheseFields) {
  const struct {
    const char *query;
    Fields expected;
  } cases[] = {
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1&b", {{"a", "1"}}},    // a trailing part without "=" is dropped
      {"a&b=c", {{"a&b", "c"}}},  // an "&" before the "=" belongs to the name
      {"a=x=y", {{"a", "x=y"}}},  // an "=" in the value belongs to it
      {"=v", {{"", "v"}}},
      {"a=1&", {{"a", "1"}}},
      {"a=1&&b=2", {{"a", "1"}, {"&b", "2"}}},
      {"a=&b=", {{"a", ""}, {"b", ""}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},  // names need not be unique
      {"", {}},
      {"noequals", {}},
      {"name=J%6Fhn+Smith", {{"name", "John Smith"}}},
      {"%6E%61me=x", {{"name", "x"}}},  // names are decoded too
      {"k=a+b%2B", {{"k", "a b+"}}},
      {"k=%41%4", {{"k", "A"}}},  // an escape cut off by the end yields nothing
      {"k=%", {{"k", ""}}},
      {"k=%4g", {{"k", "@"}}},     // a bad digit counts as 0
      {"k=a%zzb", {{"k", "a"}}},   // %zz is a zero byte: the text ends there
      {"k=%+1", {{"k", "\x01"}}},  // "+" inside an escape is a digit worth 0
      {"k=%e9%E9", {{"k", "\xe9\xe9"}}},
      {"k=%0D%0Ax", {{"k", "\r\nx"}}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(get(c.query), 0) << c.query;
    EXPECT_EQ(fields(), c.expected) << c.query;
  }
}

TEST_F(Cgi, GetFieldResultsAndCopies) {
  ASSERT_EQ(get("ab=ab&abc=abc&abcd=abcd&crlf=a%0D%0Ab&only=%0D%0A&empty=&long=abcdefgh&tail=ab%0D%0A"), 0);
  const struct {
    const char *name;
    int size;
    int result;
    const char *dst;
  } cases[] = {
      {"ab", 4, 0, "ab"},     {"abc", 4, 1, "abc"},  // exactly size - 1 characters counts as full
      {"abcd", 4, 1, "abc"},  {"crlf", 4, 0, "ab"},  // CR and LF are left out
      {"only", 4, 3, ""},     {"empty", 4, 3, ""},   {"missing", 4, 4, ""}, {"long", 100, 0, "abcdefgh"},
      {"tail", 3, 1, "ab"},                           // full before the trailing CR LF is seen
      {"ab", 1, 1, ""},       {"ab", 0, 1, "#####"},  // no room at all: nothing is written
      {"ab", -1, 1, "#####"},
  };
  for (const auto &c : cases) {
    char dst[16] = "#####";
    EXPECT_EQ(cgiGetField(c.name, dst, c.size), c.result) << c.name << " size " << c.size;
    EXPECT_STREQ(dst, c.dst) << c.name << " size " << c.size;
  }
}

TEST_F(Cgi, LookupTakesTheFirstFieldOfANameAndLetterCaseCounts) {
  ASSERT_EQ(get("a=first&a=second&B=upper"), 0);
  char dst[32];
  EXPECT_EQ(cgiGetField("a", dst, sizeof dst), 0);
  EXPECT_STREQ(dst, "first");
  EXPECT_EQ(cgiGetField("A", dst, sizeof dst), 4);
  EXPECT_EQ(cgiGetField("b", dst, sizeof dst), 4);
  EXPECT_EQ(cgiGetField("B", dst, sizeof dst), 0);
}

TEST_F(Cgi, MethodTypeAndLengthDecideWhatIsRead) {
  const Fields ab = {{"a", "1"}, {"b", "2"}};
  const struct {
    Request request;
    int result;
    Fields expected;
  } cases[] = {
      {{"POST", kForm, "7", nullptr, "a=1&b=2"}, 0, ab},
      {{"Post", kForm, "7", nullptr, "a=1&b=2"}, 0, ab},
      {{"post", "Application/X-WWW-Form-URLencoded", "7", nullptr, "a=1&b=2"}, 0, ab},
      {{"POST", kForm, "3", nullptr, "a=1&b=2"}, 0, {{"a", "1"}}},  // only CONTENT_LENGTH bytes
      {{"POST", kForm, " 7 bytes", nullptr, "a=1&b=2"}, 0, ab},     // read as atoi reads it
      {{"POST", kForm, "0", nullptr, "a=1&b=2"}, 0, {}},
      {{"POST", kForm, "many", nullptr, "a=1&b=2"}, 0, {}},  // not a number: 0
      {{"POST", kForm, nullptr, nullptr, "a=1&b=2"}, 0, {}},
      {{"POST", kForm, "10", nullptr, "a=1&b2"}, -1, {}},  // body shorter than announced
      {{"POST", kForm, "-5", nullptr, "a=1&b=2"}, -1, {}},
      {{"POST", "application/x-www-form-urlencoded; charset=UTF-8", "7", nullptr, "a=1&b=2"}, 0, {}},
      {{"POST", "multipart/form-data", "7", nullptr, "a=1&b=2"}, 0, {}},
      {{"POST", nullptr, "7", nullptr, "a=1&b=2"}, 0, {}},
      {{"POST", kForm, "7", "q=1", "a=1&b=2"}, 0, ab},  // a POST ignores the query
      {{"GET", kForm, "3", "a=1&b=2", ""}, 0, ab},      // a GET ignores the length
      {{"get", nullptr, nullptr, "a=1&b=2", ""}, 0, ab},
      {{"HEAD", nullptr, nullptr, "a=1&b=2", ""}, 0, {}},
      {{"GET ", nullptr, nullptr, "a=1&b=2", ""}, 0, {}},
      {{nullptr, kForm, "7", "a=1&b=2", "a=1&b=2"}, 0, {}},
  };
  for (const auto &c : cases) {
    const Request &r = c.request;
    const std::string label = std::string(r.method ? r.method : "(unset)") + " " + (r.type ? r.type : "(unset)") +
                              " length " + (r.length ? r.length : "(unset)");
    EXPECT_EQ(init(r), c.result) << label;
    EXPECT_EQ(fields(), c.expected) << label;
    char dst[8];
    if (c.expected.empty()) EXPECT_EQ(cgiGetField("a", dst, sizeof dst), 4) << label;
  }
}

TEST_F(Cgi, BodyLargerThanOneReadPieceArrivesWhole) {
  const std::string value(300 * 1024 + 17, 'v');
  const std::string body = "big=" + value + "&small=1";
  const std::string length = std::to_string(body.size());
  ASSERT_EQ(init({"POST", kForm, length.c_str(), nullptr, body}), 0);
  EXPECT_EQ(fields(), (Fields{{"big", value}, {"small", "1"}}));
}

// A huge CONTENT_LENGTH must not turn into a huge allocation before the body
// has shown that it is really that long.
size_t largest_request = 0;
void *recording_reallocate(void *mem, size_t size) {
  if (size > largest_request) largest_request = size;
  return std::realloc(mem, size);
}

TEST_F(Cgi, HugeContentLengthCostsOnlyWhatArrives) {
  const cgi_hooks_table saved = cgi_hooks;
  cgi_hooks.reallocate = recording_reallocate;
  for (const char *length : {"2147483647", "99999999999999"}) {
    largest_request = 0;
    EXPECT_EQ(init({"POST", kForm, length, nullptr, "a=1&b=2"}), -1) << length;
    EXPECT_LE(largest_request, 1024u * 1024u) << length;
    EXPECT_EQ(cgi_fields(), nullptr) << length;
  }
  cgi_hooks = saved;
  EXPECT_NE(log().find("cgiContentLength :2147483647\n"), std::string::npos) << log();
}

// Fails the allocation numbered `fail_at` (1-based) and every one after it.
int allocations = 0;
int fail_at = 0;
void *failing_reallocate(void *mem, size_t size) {
  return ++allocations >= fail_at ? nullptr : std::realloc(mem, size);
}

TEST_F(Cgi, AllocationFailureAtAnyPointLeavesNoFields) {
  const cgi_hooks_table saved = cgi_hooks;
  cgi_hooks.reallocate = failing_reallocate;
  // Three fields of three allocations each (record, name, value); the tenth
  // allocation is never asked for.
  for (fail_at = 1; fail_at <= 10; ++fail_at) {
    allocations = 0;
    clear_log();
    const int result = get("a=1&b=2&c=3");
    char dst[8];
    if (fail_at <= 9) {
      EXPECT_EQ(result, -1) << "failing allocation " << fail_at;
      EXPECT_EQ(cgi_fields(), nullptr) << fail_at;
      EXPECT_EQ(cgiGetField("a", dst, sizeof dst), 4) << fail_at;
      EXPECT_NE(log().find("GetFormInput failed\n"), std::string::npos) << fail_at;
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(fields().size(), 3u);
    }
  }
  allocations = 0;
  fail_at = 1;  // the body buffer itself
  EXPECT_EQ(init({"POST", kForm, "3", nullptr, "a=1"}), -1);
  EXPECT_NE(log().find("PostFormInput failed\n"), std::string::npos);
  cgi_hooks = saved;
}

TEST_F(Cgi, DebugLogOfAGetRequestLineForLine) {
  ASSERT_EQ(init({"GET", nullptr, "12", "user=bob&pw=s3cret", ""}), 0);
  ASSERT_EQ(cgiUninit(), 0);
  EXPECT_EQ(log(),
            "cgiContentLength :12\n"  // the value read from CONTENT_LENGTH, also for a GET
            "cgiRequestMethod :GET\n"
            "cgiContentType   :\n"
            "cgiQueryString   :user=***&pw=***\n"
            "cgiContentLengthString :12\n"
            "GetFormInput succeeded\n"
            "In cgiUninit \n"
            "End of Cgi processing\n\n\n");
}

TEST_F(Cgi, DebugLogTellsThePostCasesApart) {
  const std::string head = "cgiContentLength :7\ncgiRequestMethod :POST\n";
  const struct {
    const char *type;
    std::string body;
    std::string tail;  // what follows the five request lines
  } cases[] = {
      {kForm, "a=1&b=2", "POST recognized\nCalling PostFormInput\nPostFormInput succeeded\n"},
      {kForm, "a=1", "POST recognized\nCalling PostFormInput\nPostFormInput failed\n"},
      {"text/plain", "a=1&b=2", "POST recognized\n"},
  };
  for (const auto &c : cases) {
    clear_log();
    init({"POST", c.type, "7", nullptr, c.body});
    EXPECT_EQ(log(),
              head + "cgiContentType   :" + c.type + "\ncgiQueryString   :\ncgiContentLengthString :7\n" + c.tail)
        << c.type << " " << c.body;
  }
}

TEST_F(Cgi, QueryStringLineShowsNamesAndMasksEveryValue) {
  const std::pair<const char *, const char *> cases[] = {
      {"user=bob&pw=s3cret", "user=***&pw=***"},
      {"a&b=c", "a&b=***"},  // split as the parser splits: one name "a&b"
      {"a=x=y&b=", "a=***&b=***"},
      {"=v", "=***"},
      {"a=1&", "a=***&"},
      {"a=1&&b=2", "a=***&&b=***"},
      {"flag", "flag"},  // no value to hide
      {"", ""},
      // Control bytes in a name are shown escaped as the form would send
      // them, so a line feed cannot start a forged line of its own.
      {"a\nforged=x", "a%0Aforged=***"},
      {"x\r\ny=1&\x7f\x01=2", "x%0D%0Ay=***&%7F%01=***"},
      {"a=1&tail\n", "a=***&tail%0A"},
      {"caf\xc3\xa9=1", "caf\xc3\xa9=***"},  // bytes above 0x7F stay
  };
  for (const auto &[query, shown] : cases) {
    clear_log();
    get(query);
    EXPECT_NE(log().find(std::string("cgiQueryString   :") + shown + "\n"), std::string::npos) << query << "\n"
                                                                                               << log();
  }
}

TEST_F(Cgi, UnwritableLogChangesNothingButUninitsResult) {
  std::filesystem::create_directory(dir.file("cgidebug.txt"));  // fopen for append fails on a folder
  ASSERT_EQ(get("a=1"), 0);
  EXPECT_EQ(fields(), (Fields{{"a", "1"}}));
  EXPECT_EQ(cgiUninit(), -1);
  EXPECT_EQ(cgi_fields(), nullptr);
}

TEST_F(Cgi, UninitReleasesTheFieldsAndASecondInitStartsOver) {
  ASSERT_EQ(get("a=1"), 0);
  ASSERT_EQ(get("b=2"), 0);  // without cgiUninit between: the earlier fields go
  EXPECT_EQ(fields(), (Fields{{"b", "2"}}));
  EXPECT_EQ(cgiUninit(), 0);
  char dst[8];
  EXPECT_EQ(cgiGetField("b", dst, sizeof dst), 4);
  EXPECT_EQ(get("c=3"), 0);
  EXPECT_EQ(fields(), (Fields{{"c", "3"}}));
}

TEST_F(Cgi, UninitFlushesStandardOutput) {
  ASSERT_EQ(get("a=1"), 0);
  const std::string out_file = dir.file("stdout");
  std::fflush(stdout);
  constexpr int kStandardOutput = 1;  // the descriptor number on both systems
  const int saved = duplicate(kStandardOutput);
  ASSERT_NE(std::freopen(out_file.c_str(), "w", stdout), nullptr);  // a file: fully buffered
  std::fputs("the response body", stdout);
  const std::string before = vt::read_file(out_file);
  const int result = cgiUninit();
  const std::string after = vt::read_file(out_file);
  std::fflush(stdout);
  put_back(saved, kStandardOutput);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(before, "");
  EXPECT_EQ(after, "the response body");
}

TEST_F(Cgi, HeaderLinesEndTheHeaderBlockWithTwoLineFeeds) {
  void *const data_item = port_ordinal_lookup(342);
  ASSERT_EQ(data_item, static_cast<void *>(&cgiOutStream));
  EXPECT_EQ(*static_cast<FILE **>(data_item), nullptr);  // before cgiInit (a fresh process per case)
  EXPECT_LT(cgiPrintContentType("text/html"), 0);

  ASSERT_EQ(get(""), 0);
  EXPECT_EQ(cgiOutStream, stdout);
  const std::string out_file = dir.file("out");
  cgiOutStream = std::fopen(out_file.c_str(), "wb");
  ASSERT_NE(cgiOutStream, nullptr);
  EXPECT_EQ(cgiPrintContentType("text/html"), 25);
  EXPECT_EQ(cgiPrintLocation("/next?x=1"), 21);
  std::fclose(cgiOutStream);
  cgiOutStream = stdout;
  EXPECT_EQ(vt::read_file(out_file), "Content-type: text/html\n\nLocation: /next?x=1\n\n");
}

// ------------------------------------------------------------------------
// A body on the standard input a program is started with, as a web server
// hands it over.  Windows opens that input in text mode, which would turn
// CR LF into LF and end the input at ^Z: the body must still arrive byte for
// byte as CONTENT_LENGTH counts it.

// Child body: cgiInit on the inherited environment and input; writes its
// result and the fields, each string ended by a zero byte, to "fields".
int init_from_own_input(vt::Child &) {
  std::string out = std::to_string(cgiInit()) + '\0';
  for (const CGI_FIELD *f = cgi_fields(); f != nullptr; f = f->next) out += std::string(f->name) + '\0' + f->value + '\0';
  vt::write_file("fields", out);
  return 0;
}
TEST(CgiChild, DISABLED_InitFromOwnInput) { vt::Child::serve(init_from_own_input); }

TEST_F(Cgi, PostBodyOnTheProgramsOwnInputArrivesByteForByte) {
  const std::string body = "a=1\r\n2&b=x\x1Ay\r&c=\x1A\n&d=4";
  const std::string length = std::to_string(body.size());
  set_or_unset("REQUEST_METHOD", "POST");
  set_or_unset("CONTENT_TYPE", kForm);
  set_or_unset("CONTENT_LENGTH", length.c_str());
  set_or_unset("QUERY_STRING", nullptr);
  vt::write_file(dir.file("body"), body);
  vt::Child child("CgiChild.DISABLED_InitFromOwnInput", init_from_own_input, {}, dir.file("body"));
  ASSERT_TRUE(child.started());
  ASSERT_EQ(child.wait(), 0);
  const std::string got = vt::read_file(dir.file("fields"));
  std::string want;
  for (const char *part : {"0", "a", "1\r\n2", "b", "x\x1Ay\r", "c", "\x1A\n", "d", "4"}) want += std::string(part) + '\0';
  EXPECT_EQ(got, want);
  EXPECT_NE(log().find("PostFormInput succeeded\n"), std::string::npos) << log();
}

// ------------------------------------------------------------------------
// The example CGI module behind a real lighttpd: Linux only, as the server
// fixture is.
#if !defined(_WIN32)

const std::string kExample = std::string(VANTREL_BINARY_DIR) + "/examples/cgi_form";

class CgiBehindLighttpdOnLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (vt::CgiServer::find_lighttpd().empty())
      GTEST_SKIP() << "lighttpd is not installed (fix: apt-get install -y lighttpd)";
    if (!std::filesystem::exists(kExample)) {
      GTEST_SKIP() << "the example " << kExample << " is not built (configure with -DVANTREL_BUILD_EXAMPLES=ON)";
    }
    server = std::make_unique<vt::CgiServer>();
    ASSERT_TRUE(server->started()) << server->failure();
    server->install(kExample, "cgi_form");
    // Under /cgi-bin/short/ a wrapper announces a CONTENT_LENGTH of 10
    // whatever the body holds: a body shorter than its length, as the CGI
    // program sees it when something in front of it gets the length wrong.
    server->install(kExample, "short/real_cgi_form");
    server->install_script("#!/bin/sh\nCONTENT_LENGTH=10 exec ./real_cgi_form\n", "short/cgi_form");
  }

  vt::HttpResponse post(const std::string &path, const std::string &type, const std::string &body) const {
    return vt::http_exchange(server->port(), "POST " + path + " HTTP/1.0\r\nHost: test\r\nContent-Type: " + type +
                                                 "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                                 body);
  }
  std::string debug_log(const std::string &folder = "") const {
    return vt::read_file(server->cgi_bin() + folder + "/cgidebug.txt");
  }
  void expect_contains(const std::string &text, const std::string &part) const {
    EXPECT_NE(text.find(part), std::string::npos) << "missing: " << part << "\nin:\n"
                                                  << text << "\nserver log:\n"
                                                  << server->error_log();
  }

  std::unique_ptr<vt::CgiServer> server;
};

TEST_F(CgiBehindLighttpdOnLinux, GetWithAQueryAnswersWithTheEscapedFields) {
  const vt::HttpResponse r = vt::http_exchange(
      server->port(),
      "GET /cgi-bin/cgi_form?name=J%6Fhn+Smith&comment=%3Cb%3E%26%22x%27 HTTP/1.0\r\nHost: test\r\n\r\n");
  ASSERT_EQ(r.status, 200) << r.headers << server->error_log();
  expect_contains(r.headers, "\r\nContent-type: text/html; charset=utf-8\r\n");  // passed on as written
  expect_contains(r.body, "<p id=\"init\">cgiInit: 0</p>");
  expect_contains(r.body, "<dt>name</dt><dd data-result=\"0\">John Smith</dd>");
  expect_contains(r.body, "<dt>comment</dt><dd data-result=\"0\">&lt;b&gt;&amp;&quot;x&#39;</dd>");
  expect_contains(r.body, "<dt>email</dt><dd data-result=\"4\"></dd>");
  const std::string log = debug_log();
  expect_contains(log,
                  "cgiContentLength :0\ncgiRequestMethod :GET\ncgiContentType   :\n"
                  "cgiQueryString   :name=***&comment=***\ncgiContentLengthString :0\n"
                  "GetFormInput succeeded\nIn cgiUninit \nEnd of Cgi processing\n\n\n");
}

TEST_F(CgiBehindLighttpdOnLinux, PostWithTheFormEncodingIsDecodedAndKeptOutOfTheLog) {
  const vt::HttpResponse r =
      post("/cgi-bin/cgi_form", kForm, "name=Ann+Lee&email=ann%40example.org&comment=pass+w%C3%B6rd%21");
  ASSERT_EQ(r.status, 200) << r.headers << server->error_log();
  expect_contains(r.body, "<dd data-result=\"0\">Ann Lee</dd>");
  expect_contains(r.body, "<dd data-result=\"0\">ann@example.org</dd>");
  expect_contains(r.body, "<dd data-result=\"0\">pass w\xc3\xb6rd!</dd>");
  const std::string log = debug_log();
  expect_contains(log, "cgiRequestMethod :POST\n");
  expect_contains(log, "POST recognized\nCalling PostFormInput\nPostFormInput succeeded\n");
  EXPECT_EQ(log.find("Ann"), std::string::npos) << log;
}

TEST_F(CgiBehindLighttpdOnLinux, PostWithACharsetInTheTypeGivesNoFields) {
  const vt::HttpResponse r = post("/cgi-bin/cgi_form", std::string(kForm) + "; charset=UTF-8", "name=Ann&comment=hi");
  ASSERT_EQ(r.status, 200) << r.headers << server->error_log();
  expect_contains(r.body, "<p id=\"init\">cgiInit: 0</p>");
  expect_contains(r.body, "<dt>name</dt><dd data-result=\"4\"></dd>");
  expect_contains(debug_log(), "cgiContentLengthString :19\nPOST recognized\nIn cgiUninit \n");
}

TEST_F(CgiBehindLighttpdOnLinux, ChunkedPostArrivesAsOneBody) {
  const vt::HttpResponse r = vt::http_exchange(
      server->port(),
      std::string("POST /cgi-bin/cgi_form HTTP/1.1\r\nHost: test\r\nConnection: close\r\nContent-Type: ") + kForm +
          "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nname=\r\n9\r\nChunk+One\r\n0\r\n\r\n");
  ASSERT_EQ(r.status, 200) << r.headers << server->error_log();
  expect_contains(r.body, "<dt>name</dt><dd data-result=\"0\">Chunk One</dd>");
  expect_contains(debug_log(), "cgiContentLength :14\n");
}

TEST_F(CgiBehindLighttpdOnLinux, BodyShorterThanItsLengthFailsTheInit) {
  const vt::HttpResponse r = post("/cgi-bin/short/cgi_form", kForm, "a=1&b2");
  ASSERT_EQ(r.status, 200) << r.headers << server->error_log();
  expect_contains(r.body, "<p id=\"init\">cgiInit: -1</p>");
  expect_contains(r.body, "<dt>name</dt><dd data-result=\"4\"></dd>");
  const std::string log = debug_log("/short");
  expect_contains(log, "cgiContentLength :10\n");
  expect_contains(log, "Calling PostFormInput\nPostFormInput failed\nIn cgiUninit \n");
}

#endif  // !_WIN32

}  // namespace

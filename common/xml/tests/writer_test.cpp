// The writer, built for both text widths.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>

#include <climits>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>

#include "common/xml/xml.h"

// Passed to posix_spawnp so that spawned programs inherit this process's environment.
extern char** environ;

#if KOA_XML_8BIT
// Literals take the writer's character width: plain for the 8-bit build, u-prefixed for UTF-16, so
// one case list serves both builds.
#define X(s) s
#else
#define X(s) u##s
#endif

namespace {

using koa::xml::XmlString;

// One case: a label printed on failure, the calls to make on a fresh writer, and the exact text
// expected.
struct WriterCase {
  const char* what;
  std::function<void(CXmlWriter&)> write;
  XmlString want;
};

TEST(CXmlWriterTest, AppendsExactlyWhatItIsGiven) {
  const WriterCase cases[] = {
    {"empty text: self-closing, no blank", [](CXmlWriter& w) { w.WriteNode(X("x"), X("")); }, X("<x/>")},
    {"text", [](CXmlWriter& w) { w.WriteNode(X("x"), X("t")); }, X("<x>t</x>")},
    {"no escaping", [](CXmlWriter& w) { w.WriteNode(X("a"), X("<&>\"'")); }, X("<a><&>\"'</a>")},
    {"double", [](CXmlWriter& w) { w.WriteNode(X("x"), 0.5); }, X("<x>0.500000</x>")},
    {"double zero", [](CXmlWriter& w) { w.WriteNode(X("x"), 0.0); }, X("<x>0.000000</x>")},
    {"int 55", [](CXmlWriter& w) { w.WriteNode(X("x"), 55, 10, X(""), X("")); }, X("<x>55</x>")},
    {"int negative", [](CXmlWriter& w) { w.WriteNode(X("x"), -42, 10, X(""), X("")); }, X("<x>-42</x>")},
    {"int minimum", [](CXmlWriter& w) { w.WriteNode(X("x"), INT32_MIN, 10, X(""), X("")); },
     X("<x>-2147483648</x>")},
    {"hex with prefix and suffix", [](CXmlWriter& w) { w.WriteNode(X("x"), 0xBEEF, 16, X("0x"), X("h")); },
     X("<x>0xbeefh</x>")},
    {"negative in radix 16", [](CXmlWriter& w) { w.WriteNode(X("x"), -255, 16, X(""), X("")); },
     X("<x>ffffff01</x>")},
    {"radix 2", [](CXmlWriter& w) { w.WriteNode(X("x"), 5, 2, X(""), X("")); }, X("<x>101</x>")},
    {"radix 36", [](CXmlWriter& w) { w.WriteNode(X("x"), 35, 36, X(""), X("")); }, X("<x>z</x>")},
    {"radix out of range", [](CXmlWriter& w) { w.WriteNode(X("x"), 12, 1, X(""), X("")); }, X("<x>12</x>")},
    {"begin", [](CXmlWriter& w) { w.WriteNodeBegin(X("x")); }, X("<x>")},
    {"begin open for attributes",
     [](CXmlWriter& w) {
       // Passing true leaves the start tag open for attributes. Ending with both flags true closes
       // it as " />", with a blank that the empty-text case does not have.
       w.WriteNodeBegin(X("x"), true);
       w.WriteString(X(" a=\"1\""));
       w.WriteNodeEnd(X("x"), true, true);
     },
     X("<x a=\"1\" />")},
    {"end of open start tag", [](CXmlWriter& w) { w.WriteNodeEnd(X("x"), true, false); }, X(">")},
    {"end tag ignores self-closing", [](CXmlWriter& w) { w.WriteNodeEnd(X("x"), false, true); }, X("</x>")},
    {"end tag", [](CXmlWriter& w) { w.WriteNodeEnd(X("x")); }, X("</x>")},
    {"doubles",
     [](CXmlWriter& w) {
       // Always six decimals: 1e-7 rounds to 0.000000, 2.0000005 rounds up to 2.000001, and the
       // sign of -0.0 is kept.
       for (double d : {-1.25, 1e-7, 123456789.0, -0.0, 2.0000005}) {
         w.WriteDouble(d);
         w.WriteString(X(";"));
       }
     },
     X("-1.250000;0.000000;123456789.000000;-0.000000;2.000001;")},
    {"not numbers",
     [](CXmlWriter& w) {
       // Infinities and NaN print as inf, -inf and nan. Nothing separates them because no
       // separator is written.
       w.WriteDouble(std::numeric_limits<double>::infinity());
       w.WriteDouble(-std::numeric_limits<double>::infinity());
       w.WriteDouble(std::nan(""));
     },
     X("inf-infnan")},
#if KOA_XML_8BIT
    {"WriteInt",
     [](CXmlWriter& w) {
       // In radix 16 WriteInt writes lower-case digits with no prefix, so 255 gives ff.
       w.WriteInt(-7, 10);
       w.WriteInt(255, 16);
     },
     X("-7ff")},
#endif
  };
  // Each case gets a writer of its own, so outputs never run together.
  for (const WriterCase& c : cases) {
    CXmlWriter w;
    c.write(w);
    EXPECT_EQ(w.Text(), c.want) << c.what;
  }
  // The largest double has 309 integer digits; with the point and six decimals the text is 309 + 7
  // = 316 characters, which shows it is not truncated.
  CXmlWriter big;
  big.WriteDouble(std::numeric_limits<double>::max());
  EXPECT_EQ(big.Text().size(), 309u + 7u);
}

// Runs a program with an argument vector; its exit status, or -1.
int Run(const std::vector<std::string>& args) {
  // The argument strings are borrowed, not copied. They live long enough because Run waits for the
  // child.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's output and errors go to /dev/null, keeping localedef's messages out of the test
  // log.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  // posix_spawnp searches PATH for argv[0]. A nonzero rc means the program could not be started,
  // and it is reported as -1.
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A child killed by a signal also gives -1, so callers cannot tell that from a failed start.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A German locale, made from the system's locale sources when none is installed.
bool UseGermanLocale(std::string* madeIn) {
  // The usual names of an installed German locale are tried first. If setlocale accepts one,
  // nothing is made and madeIn stays empty.
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE"}) {
    if (setlocale(LC_ALL, name)) return true;
  }
  // mkdtemp replaces the XXXXXX in place, so tmpl must be a writable array.
  char tmpl[] = "/tmp/koa-locale-XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  *madeIn = tmpl;
  // localedef's exit status is ignored; whether the locale was made shows only in the setlocale
  // call below. The -c flag writes the locale even when there are warnings.
  Run({"localedef", "-c", "-i", "de_DE", "-f", "UTF-8", *madeIn + "/de_DE.UTF-8"});
  // glibc looks for locales in LOCPATH, so the de_DE.UTF-8 just made in madeIn can be found by
  // name.
  setenv("LOCPATH", madeIn->c_str(), 1);
  return setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
}

TEST(CXmlWriterTest, DoublesIgnoreTheLocale) {
  std::string madeIn;
  const bool german = UseGermanLocale(&madeIn);
  // Before skipping, the locale, the temporary folder and LOCPATH are undone, so later tests run
  // in the C locale.
  if (!german) {
    setlocale(LC_ALL, "C");
    if (!madeIn.empty()) std::filesystem::remove_all(madeIn);
    unsetenv("LOCPATH");
    GTEST_SKIP() << "no German locale could be made";
  }
  char printed[32];
  snprintf(printed, sizeof printed, "%lf", 0.5);
  EXPECT_STREQ(printed, "0,500000");  // the locale really uses a decimal comma
  CXmlWriter w;
  w.WriteNode(X("x"), 0.5);
  w.WriteDouble(-1234.5);
  // The locale is reset before the comparison, so a failure cannot leave the rest of the run in
  // German. The text was already fixed when it was written.
  setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
  if (!madeIn.empty()) std::filesystem::remove_all(madeIn);
  EXPECT_EQ(w.Text(), X("<x>0.500000</x>-1234.500000"));
}

}  // namespace

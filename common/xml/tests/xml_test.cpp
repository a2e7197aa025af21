// The UTF-16 reader and the base64 functions.
#include "common/xml/xml.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

#include "common/testing/missing_tool.h"

// The base64 child process is spawned with this test's environment.
extern char** environ;

namespace {

// No element in these tests holds this value, so getting it back shows the lookup missed.
const std::u16string kDefault = u"default";

TEST(CXmlReaderTest, EmptyTextLeavesTheReaderEmpty) {
  CXmlReader r;
  EXPECT_FALSE(r.FromXmlString(u""));
  EXPECT_FALSE(r.FromXmlString(static_cast<const char16_t*>(nullptr)));
  EXPECT_FALSE(r.ReadNode(u"A"));
  EXPECT_EQ(r.ReadValueString(u"A", kDefault), kDefault);

  // An empty or broken text also forgets what was loaded before.
  for (const char16_t* bad : {u"", u"<A><B>7</B>", u"<A/><A/>"}) {
    // A good document is loaded first in each round, so the failure that follows has something to
    // forget.
    ASSERT_TRUE(r.FromXmlString(u"<A><B>7</B></A>"));
    EXPECT_FALSE(r.FromXmlString(bad));
    // FromXmlString dropped the current node on failure, so the search has nowhere to start.
    EXPECT_EQ(r.ReadValueString(u"B", kDefault), kDefault);
    EXPECT_TRUE(r.ReadRootNode());  // the document is there, without a node
    EXPECT_FALSE(r.ReadNode(u"A"));
    EXPECT_FALSE(r.ReadNode(u"B"));
  }
}

TEST(CXmlReaderTest, AMissReleasesTheCurrentNode) {
  CXmlReader r;
  ASSERT_TRUE(r.FromXmlString(u"<A><B>7</B><C><D>x</D></C></A>"));  // A is current
  EXPECT_EQ(r.ReadValueString(u"B", kDefault), u"7");
  // A missed read leaves the current node in place, unlike ReadNode, because ReadValueString is
  // const and only searches.
  EXPECT_EQ(r.ReadValueString(u"Z", kDefault), kDefault);
  EXPECT_EQ(r.ReadValueString(u"", kDefault), kDefault);
  EXPECT_EQ(r.ReadValueString(u"D", kDefault), kDefault);  // only children, not deeper
  EXPECT_FALSE(r.ReadNode(u"Z"));
  EXPECT_EQ(r.ReadValueString(u"B", kDefault), kDefault);  // nothing readable after a miss
  // C is a child of A, but A stopped being current at the miss on Z, so this step fails too.
  EXPECT_FALSE(r.ReadNode(u"C"));

  ASSERT_TRUE(r.ReadRootNode());
  ASSERT_TRUE(r.ReadNode(u"C"));
  EXPECT_EQ(r.ReadValueString(u"D", kDefault), u"x");
  EXPECT_EQ(r.ReadValueString(u"D", kDefault), u"x");  // reading does not move
}

// The declaration, comment or processing instruction is the document's first child, so it becomes
// current, and neither A nor B is among its children.
TEST(CXmlReaderTest, ADeclarationIsTheRootNode) {
  for (const char16_t* text : {u"<?xml version=\"1.0\" encoding=\"UTF-8\"?><A><B>7</B></A>",
                               u"<!--note--><A><B>7</B></A>", u"<?koa x?><A><B>7</B></A>"}) {
    CXmlReader r;
    ASSERT_TRUE(r.FromXmlString(text));
    EXPECT_EQ(r.ReadValueString(u"B", kDefault), kDefault);
    EXPECT_FALSE(r.ReadNode(u"B"));
    ASSERT_TRUE(r.ReadRootNode());
    EXPECT_FALSE(r.ReadNode(u"A"));
  }
}

TEST(CXmlReaderTest, TextsJoinDescendantsAndKeepUnicode) {
  CXmlReader r;
  // T mixes multi-unit characters, a child i whose text uses entities, and CDATA holding CR LF;
  // Bad holds a lone high surrogate.
  ASSERT_TRUE(r.FromXmlString(
      u"<S><T>\u00e4\u20ac\U0001F600<i>&lt;b&gt;</i><![CDATA[x\r\ny<&>]]>z</T><Bad>\xD800!</Bad></S>"));
  // The text joins T's own data with i's text and the CDATA, entities decoded and the CR LF read
  // back as one LF.
  EXPECT_EQ(r.ReadValueString(u"T", kDefault), u"\u00e4\u20ac\U0001F600<b>x\ny<&>z");
  EXPECT_EQ(r.ReadValueString(u"Bad", kDefault), u"\uFFFD!");  // an unpaired surrogate
  EXPECT_TRUE(r.ReadNode(u"T"));
  EXPECT_EQ(r.ReadValueString(u"i", kDefault), u"<b>");
}

// ---- base64 --------------------------------------------------------------------------------------

std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

std::u16string Wide(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

TEST(Base64Test, LineBreaksAfterEachFullLineOfCompleteGroups) {
  struct Case {
    size_t bytes;
    size_t size;    // characters
    size_t breaks;  // CR LF pairs
    bool endsCrLf;
  } cases[] = {
      {1, 4, 0, false},     {2, 4, 0, false},        {3, 4, 0, false},   {56, 76, 0, false},
      {57, 78, 1, true},    {58, 82, 1, false},      {60, 82, 1, false}, {114, 156, 2, true},
      {115, 160, 2, false}, {1000, 1370, 17, false},
  };
  // The size is 4 per complete group, 4 for a last partial group and 2 per 19 complete groups:
  // 1000 bytes give 333 groups and 1 left over, so 1332 + 4 + 34 = 1370.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::vector<uint8_t> in = Bytes(c.bytes, 7);
    std::string out;
    ASSERT_TRUE(EncodeBase64(in.data(), static_cast<int64_t>(in.size()), &out));
    EXPECT_EQ(out.size(), c.size);
    size_t breaks = 0;
    for (size_t p = out.find("\r\n"); p != std::string::npos; p = out.find("\r\n", p + 2)) {
      // Each line is 76 characters plus CR LF, so breaks fall at offsets 76, 154, 232 and so on,
      // each 76 modulo 78.
      EXPECT_EQ(p % 78, 76u);  // only after a full 76-character line
      ++breaks;
    }
    EXPECT_EQ(breaks, c.breaks);
    // The text ends in CR LF only when the length is a multiple of 57, as for 57 and 114 bytes.
    EXPECT_EQ(out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0, c.endsCrLf);
    std::vector<uint8_t> back;
    ASSERT_TRUE(DecodeBase64(Wide(out), &back));
    EXPECT_EQ(back, in);
  }
  const uint8_t m[] = {'M', 'a'};
  std::string out;
  ASSERT_TRUE(EncodeBase64(m, 1, &out));
  // 'M' alone makes the group 0x4D0000: its top two 6-bit values, 19 and 16, give T and Q,
  // followed by two pads.
  EXPECT_EQ(out, "TQ==");
  ASSERT_TRUE(EncodeBase64(m, 2, &out));
  EXPECT_EQ(out, "TWE=");
}

TEST(Base64Test, RefusedInputsAllocateNothing) {
  const uint8_t b[] = {1, 2, 3};
  std::string out = "untouched";
  EXPECT_FALSE(EncodeBase64(b, 0, &out));
  EXPECT_FALSE(EncodeBase64(b, -3, &out));
  EXPECT_FALSE(EncodeBase64(nullptr, 3, &out));
  EXPECT_EQ(out, "untouched");
  EXPECT_FALSE(EncodeBase64(b, 3, nullptr));

  CXmlWriter w;
  w.WriteString(u"<a>");
  EXPECT_FALSE(WriteCData(b, 0, &w));
  EXPECT_FALSE(WriteCData(b, 3, nullptr));
  EXPECT_EQ(w.Text(), u"<a>");
  EXPECT_TRUE(WriteCData(b, 3, &w));
  // Bytes 1, 2, 3 form one full group, 0x010203, whose four 6-bit values 0, 16, 8, 3 give AQID.
  EXPECT_EQ(w.Text(), u"<a><![CDATA[AQID]]>");
}

TEST(Base64Test, DecodingSkipsWhatIsNotAlphabet) {
  struct Case {
    std::u16string text;
    std::string bytes;  // empty: decoding fails
  } cases[] = {
      {u"QUJD", "ABC"},
      {u" Q U\r\nJ\tD ", "ABC"},
      {u"QQ==", "A"},
      {u"QUI=", "AB"},
      {u"QQ", "A"},
      {u"Q", ""},  // a single leftover character gives no byte
      {u"====\r\n  ", ""},
      {u"", ""},
      {std::u16string(u"QUJD\0REVG", 9), "ABC"},       // NUL ends the text
      {u"\u0141\u0151\u0142\u0143QUJD\uFF21", "ABC"},  // wide characters never count
      {u"QQ==QQ==", std::string("A\x04\x10", 3)},      // padding is skipped, not an end
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out = {9, 9};
    // The last case decodes QQQQ once the pads are skipped: four values of 16 pack into 0x410410,
    // which gives the bytes 0x41, 0x04, 0x10.
    EXPECT_EQ(DecodeBase64(c.text, &out), !c.bytes.empty());
    EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes);
  }
  EXPECT_FALSE(DecodeBase64(static_cast<const char16_t*>(nullptr), nullptr));
  std::vector<uint8_t> out;
  EXPECT_FALSE(DecodeBase64(static_cast<const char16_t*>(nullptr), &out));
  EXPECT_TRUE(DecodeBase64(u"QUJD", &out));
}

// coreutils base64 -w 76 of the bytes, or nothing when it cannot be run.
std::optional<std::string> Coreutils(const std::vector<uint8_t>& bytes, const std::string& dir) {
  // The bytes go to a file in dir, and base64's standard output is redirected to a second file
  // there.
  const std::string in = dir + "/in", out = dir + "/out";
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string prog = "base64", wrap = "-w", width = "76", file = in;
  char* argv[] = {prog.data(), wrap.data(), width.data(), file.data(), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, "base64", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // A spawn failure, a failed wait or any exit other than status 0 all count as the tool being
  // unavailable.
  if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  std::stringstream s;
  s << std::ifstream(out, std::ios::binary).rdbuf();
  return s.str();
}

TEST(Base64Test, AgreesWithCoreutils) {
  char tmpl[] = "/tmp/koa-base64-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::mt19937 gen(2026);
  // Multiples of 57 bytes fill whole 76-character lines, so sizes around 57, 114 and 171 test
  // where line breaks and trailing groups meet.
  std::vector<size_t> sizes = {1, 2, 3, 55, 56, 57, 58, 59, 60, 113, 114, 115, 171};
  for (int i = 0; i < 20; ++i) sizes.push_back(1 + gen() % 6000);
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> bytes = Bytes(n, static_cast<uint32_t>(n));
    std::optional<std::string> want = Coreutils(bytes, tmpl);
    if (!want) {
      std::filesystem::remove_all(tmpl);
      KOA_MISSING_TOOL("coreutils base64 cannot be run");
    }
    std::string ours;
    ASSERT_TRUE(EncodeBase64(bytes.data(), static_cast<int64_t>(n), &ours));
    // Same characters and lines: coreutils ends every line, the last one too, with LF.
    std::string lf;
    for (char c : ours) {
      if (c != '\r') lf += c;
    }
    // Our text ends with a line break only for multiples of 57 bytes; otherwise coreutils's final
    // LF is added here.
    if (lf.empty() || lf.back() != '\n') lf += '\n';
    EXPECT_EQ(lf, *want);
    std::vector<uint8_t> back;
    // The decoder skips coreutils's LF line ends like any other character outside the alphabet.
    ASSERT_TRUE(DecodeBase64(Wide(*want), &back));
    EXPECT_EQ(back, bytes);
  }
  std::filesystem::remove_all(tmpl);
}

}  // namespace

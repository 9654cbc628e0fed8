// Where the chat-format vocabulary comes from: the directory setting remembered from a
// vocabulary path (never the environment), the order of the sources, the private cache
// and the download refusals, against loopback servers the tests start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "HarmonyTestSupport.hpp"
#include "chatfmt/Download.hpp"
#include "chatfmt/PinnedVocab.hpp"
#include "chatfmt/Sha256.hpp"
#include "chatfmt/VocabDir.hpp"
#include "support/Capture.hpp"
#include "support/LoopbackHttpServer.hpp"

namespace {
namespace harmony_vocab_source_test {

namespace th = tevra::test::harmony;
namespace fs = std::filesystem;

using th::lastError;

// Makes the creation of an encoding fail in every test and reads the error message to learn which
// vocabulary source was tried and why it was refused. A test starts from reset sources, then
// plants files, sets the directory variable or points the download at a loopback server, and calls
// loadFailure(). The environment, the remembered directory, the download address and the cache
// outlive a single call, so cases in a loop reset them before setting up their own. Request counts
// and cache listings then show what happened beside the message.
const std::string kLoadFailed = "Failed to load encoding: ";

// The message of a failed creation of the encoding.
std::string loadFailure(const char* vocabPath = nullptr) {
  th::Encoding e(harmony_encoding_new("HarmonyGptOss", vocabPath));
  // ASSERT_* needs a function returning void, so an unexpected success is recorded here and the
  // caller still goes on to compare the message.
  EXPECT_EQ(e, nullptr);
  // A failure without a message becomes a text that matches none of the expectations, so it shows
  // up as a mismatch.
  return lastError().value_or("<no message>");
}

// The temporary stream closes at the end of its statement, so the file is complete on disk before
// a load reads it. Binary mode keeps the byte count exact, which the size messages depend on.
void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A cache directory that does not exist gives the same empty list as an empty one. Where that
// difference matters, modeOf() is checked as well.
std::vector<std::string> cacheEntries() {
  std::vector<std::string> names;
  if (fs::exists(th::cacheDir()))
    for (const auto& entry : fs::directory_iterator(th::cacheDir())) names.push_back(entry.path().filename());
  return names;
}

// Uses lstat, so a symbolic link is reported as itself and not as its target. The mask keeps the
// setuid, setgid and sticky bits beside the permissions, so a comparison with 0700 fails on those
// too.
mode_t modeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Resets on both sides: before, so that state left by an earlier test in the process does not
// matter, and after, so that a variable, address or limit set here does not reach later tests.
class HarmonyVocabSource : public ::testing::Test {
 protected:
  void SetUp() override { th::resetVocabSources(); }
  void TearDown() override { th::resetVocabSources(); }
};

// The expected values follow from the text of the path alone: ".." is not resolved, so "a/.."
// gives "a". Trailing slashes are not a component of their own ("a/b/" gives "a"), but a final "."
// is ("a/b/." gives "a/b"). A path made only of slashes stays as it is.
TEST_F(HarmonyVocabSource, DirectoryOfAVocabularyPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/v/o200k", "/opt/v"}, {"/data/vocab/file", "/data/vocab"}, {"file", ""},
      {"/", "/"},                 {"//", "//"},                        {"/file", "/"},
      {"a/b/", "a"},              {"a//b", "a"},                       {"a/b/.", "a/b"},
      {"a/..", "a"},              {"./x", "."},
  };
  for (const auto& [path, dir] : cases) EXPECT_EQ(chatfmt::vocabPathDirectory(path), dir) << path;
}

TEST_F(HarmonyVocabSource, RemembersTheFirstDirectoryUnlessTheVariableNamesOne) {
  // The wrong name ends each call in this test before a vocabulary is loaded, leaving only the
  // effect on the remembered directory to observe.
  EXPECT_EQ(harmony_encoding_new("x", nullptr), nullptr);
  EXPECT_EQ(harmony_encoding_new("x", ""), nullptr);
  EXPECT_EQ(chatfmt::rememberedVocabDir(), std::nullopt) << "NULL and empty paths leave it alone";

  // Differs from the accepted "HarmonyGptOss" only in case, so this also fixes that names are
  // compared case-sensitively.
  EXPECT_EQ(harmony_encoding_new("harmonygptoss", "/opt/v/o200k"), nullptr);
  EXPECT_EQ(lastError(), "Invalid encoding name: \"harmonygptoss\"");
  EXPECT_EQ(chatfmt::rememberedVocabDir(), "/opt/v") << "set before the name is compared";
  EXPECT_EQ(harmony_encoding_new("x", "/other/o200k"), nullptr);
  EXPECT_EQ(chatfmt::rememberedVocabDir(), "/opt/v") << "the first one stays";
  EXPECT_EQ(::getenv(chatfmt::kVocabDirVariable), nullptr) << "the environment is not written";

  // A variable holding valid text keeps the path's directory from being remembered. The single
  // byte 0xFF is not valid UTF-8 and counts as no setting, so "/opt/v" is remembered.
  const std::pair<const char*, std::optional<std::string>> byVariable[] = {
      {"/env/dir", std::nullopt}, {"", std::nullopt}, {"\xff", "/opt/v"}};
  for (const auto& [value, remembered] : byVariable) {
    // Without a reset in each round the "/opt/v" remembered above would stay, and the first case
    // would fail.
    th::resetVocabSources();
    ::setenv(chatfmt::kVocabDirVariable, value, 1);
    EXPECT_EQ(harmony_encoding_new("x", "/opt/v/o200k"), nullptr);
    EXPECT_EQ(chatfmt::rememberedVocabDir(), remembered) << "variable \"" << value << "\"";
    // The std::string on the right makes this compare contents; two char pointers would compare
    // addresses.
    EXPECT_EQ(::getenv(chatfmt::kVocabDirVariable), std::string(value)) << "left unchanged";
  }
}

TEST_F(HarmonyVocabSource, OrderOfTheSources) {
  tevra::test::TempDir tmp;
  const fs::path a = tmp.path() / "a", b = tmp.path() / "b", digest = tmp.path() / "digest";
  // The lengths 5 and 6 differ so that the byte count in the message, beside the path, tells which
  // directory was read.
  writeFile(a / "o200k_base.tiktoken", "short");
  writeFile(b / "o200k_base.tiktoken", "longer");
  // Has the pinned size but other content, so it passes the size check and reaches the digest
  // check.
  writeFile(digest / "o200k_base.tiktoken", std::string(chatfmt::pinned::fileSize(), 'x'));
  const std::string fileA = (a / "o200k_base.tiktoken").string();
  const std::string fileB = (b / "o200k_base.tiktoken").string();
  const std::string fileDigest = (digest / "o200k_base.tiktoken").string();
  const std::string pinnedSize = std::to_string(chatfmt::pinned::fileSize());

  struct Case {
    std::optional<std::string> variable;
    std::optional<std::string> vocabPath;
    std::string message;
  };
  // With both sources set, the message names the 5-byte file, so the variable wins over the path.
  // A variable naming a directory without the file ends in an error and does not fall through to a
  // download.
  const Case cases[] = {
      {a.string(), fileB, kLoadFailed + "\"" + fileA + "\" holds 5 bytes, not the pinned " + pinnedSize},
      {std::nullopt, fileB, kLoadFailed + "\"" + fileB + "\" holds 6 bytes, not the pinned " + pinnedSize},
      {"\xff", fileB, kLoadFailed + "\"" + fileB + "\" holds 6 bytes, not the pinned " + pinnedSize},
      {(tmp.path() / "none").string(), std::nullopt,
       kLoadFailed + "cannot open \"" + (tmp.path() / "none" / "o200k_base.tiktoken").string() +
           "\": No such file or directory"},
      {digest.string(), std::nullopt,
       kLoadFailed + "SHA-256 of \"" + fileDigest + "\" is " + chatfmt::sha256Hex(std::string(chatfmt::pinned::fileSize(), 'x')) +
           ", not the pinned " + chatfmt::pinned::sha256()},
  };
  for (const Case& c : cases) {
    th::resetVocabSources();
    if (c.variable) ::setenv(chatfmt::kVocabDirVariable, c.variable->c_str(), 1);
    EXPECT_EQ(loadFailure(c.vocabPath ? c.vocabPath->c_str() : nullptr), c.message);
  }

  // Invalid variable and nothing remembered: a download, aimed at the closed port.
  th::resetVocabSources();
  ::setenv(chatfmt::kVocabDirVariable, "\xff", 1);
  // rfind from position 0 can match only at the start, so this is a starts-with test; the rest of
  // the text comes from the transfer and is left open.
  EXPECT_EQ(loadFailure().rfind(kLoadFailed + "download of \"" + th::closedPortUrl() + "\" failed: ", 0), 0u);
}

TEST_F(HarmonyVocabSource, DownloadFailuresLeaveNoFile) {
  tevra::test::LoopbackHttpServer server;
  // Target of the redirect case; its request count at the end proves that it was never contacted.
  tevra::test::LoopbackHttpServer other;
  const std::string url = server.url();
  const size_t pinned = chatfmt::pinned::fileSize();
  struct Case {
    const char* what;
    std::function<void()> behave;
    std::string message;  // the start of the message
  };
  // Each case fails at a different point of the download. "not a rank file" is 15 bytes long, and
  // the body over the cap is 16777217 bytes, one more than the 16777216 allowed.
  const Case cases[] = {
      {"wrong bytes", [&] { server.serve("not a rank file"); },
       kLoadFailed + "\"" + url + "\" holds 15 bytes, not the pinned " + std::to_string(pinned)},
      {"right size, wrong digest", [&] { server.serveBytes(pinned); },
       kLoadFailed + "SHA-256 of \"" + url + "\" is "},
      {"truncated", [&] { server.truncate(std::string(pinned, 'x')); },
       kLoadFailed + "download of \"" + url + "\" failed: transfer closed"},
      {"404", [&] { server.notFound(); },
       kLoadFailed + "download of \"" + url + "\" failed: The requested URL returned error: 404"},
      {"over the cap", [&] { server.serveBytes((size_t(16) << 20) + 1); },
       kLoadFailed + "download of \"" + url + "\" failed: larger than 16777216 bytes"},
      {"redirect to http", [&] { server.redirect(other.url()); },
       kLoadFailed + "download of \"" + url + "\" failed: "},
      {"stalled", [&] {
         server.stall();
         chatfmt::DownloadLimits limits;
         // Gives up on the silent server after about a second, which keeps the test short.
         limits.lowSpeedSeconds = 1;
         chatfmt::testing::setDownloadLimits(limits);
       },
       kLoadFailed + "download of \"" + url + "\" failed: "},
  };
  size_t requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    th::resetVocabSources();
    chatfmt::testing::setVocabUrl(url);
    // Has to follow the reset, as the stalled case also changes the download limits.
    c.behave();
    const std::string message = loadFailure();
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    // The server is shared by the cases, so its count rises by exactly one per case: no retry, and
    // no load answered without a request.
    EXPECT_EQ(server.requests(), ++requests);
    // The directory is made although the download fails. This also records a failure if it is
    // missing, so the empty listing below cannot come from an absent directory.
    EXPECT_EQ(modeOf(th::cacheDir()), 0700u);
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{}) << "no file left";
  }
  EXPECT_EQ(other.requests(), 0u) << "the redirect to http is not followed";
}

TEST_F(HarmonyVocabSource, RefusesUnsafeAddressesBeforeConnecting) {
  tevra::test::LoopbackHttpServer server;
  server.serve("x");
  const std::string port = std::to_string(server.port());
  // "localhost" is refused because it is a name and not an address, and the second host only
  // begins like one, which a prefix comparison would let through. For ftp the scheme decides, even
  // with a loopback address.
  const std::pair<std::string, std::string> cases[] = {
      {"http://localhost:" + port + "/o200k", "plain http is allowed only to a loopback address"},
      {"http://127.0.0.1.example.invalid:" + port + "/o200k", "plain http is allowed only to a loopback address"},
      {"ftp://127.0.0.1:" + port + "/o200k", "only https is allowed"},
      {"file:///etc/hostname", "only https is allowed"},
      {"not a url", "is not a URL"},
  };
  for (const auto& [url, why] : cases) {
    th::resetVocabSources();
    chatfmt::testing::setVocabUrl(url);
    const std::string message = loadFailure();
    EXPECT_NE(message.find(why), std::string::npos) << url << ": " << message;
    EXPECT_EQ(message.rfind(kLoadFailed, 0), 0u);
  }
  EXPECT_EQ(server.requests(), 0u);
}

TEST_F(HarmonyVocabSource, RefusesASelfSignedHttpsServer) {
  tevra::test::LoopbackHttpServer server({.tls = true});
  // A body of the right size would lead to a digest message if the server were accepted, so the
  // download message expected below shows that the connection itself was refused.
  server.serve(std::string(chatfmt::pinned::fileSize(), 'x'));
  chatfmt::testing::setVocabUrl(server.url());
  const std::string message = loadFailure();
  EXPECT_EQ(message.rfind(kLoadFailed + "download of \"" + server.url() + "\" failed: ", 0), 0u) << message;
  // Tells a certificate refusal from other transfer errors, such as a closed port, that share the
  // same prefix.
  EXPECT_NE(message.find("certificate"), std::string::npos) << message;
  EXPECT_EQ(server.requests(), 0u) << "nothing is sent to an unverified peer";
  EXPECT_EQ(cacheEntries(), std::vector<std::string>{});
}

TEST_F(HarmonyVocabSource, RefusesAnUnsafeCacheDirectory) {
  tevra::test::LoopbackHttpServer server;
  server.serve("x");
  tevra::test::TempDir elsewhere;
  const fs::path dir = th::cacheDir();
  struct Case {
    const char* what;
    std::function<bool()> prepare;  // false: not possible here
    std::string reason;
  };
  const Case cases[] = {
      {"symbolic link", [&] {
         // Only the parent is created, since the link itself has to take the cache directory's
         // place.
         fs::create_directories(dir.parent_path());
         fs::create_directory_symlink(elsewhere.path(), dir);
         return true;
       },
       "the cache directory \"" + dir.string() + "\" is a symbolic link"},
      {"group-writable", [&] {
         fs::create_directories(dir);
         // Set explicitly because the mode of a newly created directory is narrowed by the umask.
         fs::permissions(dir, fs::perms(0770));
         return true;
       },
       "the cache directory \"" + dir.string() + "\" is writable by group or others"},
      {"other-writable", [&] {
         fs::create_directories(dir);
         // 0703 gives the group nothing and others write and search, so the bit for others must be
         // enough by itself.
         fs::permissions(dir, fs::perms(0703));
         return true;
       },
       "the cache directory \"" + dir.string() + "\" is writable by group or others"},
      {"not a directory", [&] {
         writeFile(dir, "x");
         return true;
       },
       "the cache directory \"" + dir.string() + "\" is not a directory"},
      {"another user's", [&] {
         fs::create_directories(dir);
         // Giving a directory to another user needs root; under any other account the case reports
         // false and is passed over.
         return ::geteuid() == 0 && ::chown(dir.c_str(), 65534, 65534) == 0;
       },
       "the cache directory \"" + dir.string() + "\" belongs to another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each prepare() needs the path free: a link or file left by the case before would stand where
    // the next one makes its directory.
    th::resetVocabSources();
    chatfmt::testing::setVocabUrl(server.url());
    if (!c.prepare()) continue;
    EXPECT_EQ(loadFailure(), kLoadFailed + c.reason);
  }
  EXPECT_EQ(server.requests(), 0u);

  // Neither variable naming an absolute directory.
  th::resetVocabSources();
  // Copied into a string because the pointer from getenv may become invalid once the environment
  // is changed below.
  const std::string home = ::getenv("HOME") ? ::getenv("HOME") : "";
  ::setenv("XDG_CACHE_HOME", "relative", 1);
  ::unsetenv("HOME");
  // A relative XDG_CACHE_HOME is not used, and with HOME unset there is nothing to fall back on.
  EXPECT_EQ(loadFailure(), kLoadFailed + "no cache directory: neither XDG_CACHE_HOME nor HOME names an absolute path");
  ::setenv("XDG_CACHE_HOME", th::cacheHome().c_str(), 1);
  if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
}

}  // namespace harmony_vocab_source_test
}  // namespace

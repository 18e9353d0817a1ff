/*
 * Runs the built pkgflash binary as a child process against package files written into a scratch
 * directory, then checks its exit status, stdout and stderr for the info, ports and help commands
 * and for an unknown command. Each test of the fixture starts from one two-entry package built
 * with PackageBytes and written to disk, and adds forged, cut or padded variants where it needs
 * them. The two hash helpers compute the expected SHA-256 values with OpenSSL, so the JSON and the
 * log records can be compared against an independent digest. The memory test drives longer-running
 * commands through ChildProcess to sample their peak resident size.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <vector>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "tests/cli/child_process.h"
#include "tests/package/package_bytes.h"
#include "tests/support/process_resources.h"

namespace pkgflash {
namespace {

using test::PackageBytes;
using test::RunPkgflash;

// Hashes the whole buffer in one call and hex-encodes the digest. A SHA-256 digest is 32 bytes, so
// `length` comes back as 32 and the result is 64 lowercase hex characters. `two` holds two digits
// plus the terminating NUL that snprintf writes.
std::string Sha256Hex(const test::Bytes& bytes) {
  unsigned char digest[32];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// The SHA-256 of `bytes` followed by `zeros` zero bytes, without holding them.
std::string Sha256HexWithZeros(const test::Bytes& bytes, std::uint64_t zeros) {
  // Feeds the prefix once, then the zeros in 1 MiB chunks. For the 1 GiB tail used below, that is
  // 1024 updates of the same buffer, so the expected digest never needs the whole file in memory.
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestInit_ex(context, EVP_sha256(), nullptr), 1);
  EVP_DigestUpdate(context, bytes.data(), bytes.size());
  // One reusable all-zero chunk; the last update takes only `left` bytes when fewer than 1 MiB
  // remain.
  const std::vector<unsigned char> piece(1 << 20, 0);
  for (std::uint64_t left = zeros; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
    EVP_DigestUpdate(context, piece.data(), n);
    left -= n;
  }
  unsigned char digest[32];
  unsigned int length = 0;
  EXPECT_EQ(EVP_DigestFinal_ex(context, digest, &length), 1);
  EVP_MD_CTX_free(context);
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// "Прошивка" and "Процессор" in KOI8-R.
const std::string kFirmware = "\xF0\xD2\xCF\xDB\xC9\xD7\xCB\xC1";
// These raw KOI8-R bytes are what the package stores; the tests expect them back as the UTF-8
// literals written in this source, so the info command has to convert them and not copy them
// through.
const std::string kProcessor = "\xF0\xD2\xCF\xC3\xC5\xD3\xD3\xCF\xD2";

class InfoCommand : public testing::Test {
 protected:
  test::ScratchDir dir;
  // Two entries: target id byte 0xAB with a 3-byte image whose bytes start at 'a', and target id
  // byte 0x01 with an empty image. The target id is printed as 32 hex digits of that byte, in the
  // text and in the JSON alike.
  test::Bytes bytes = PackageBytes{}
                          .Header(kFirmware, 2)
                          .Entry(0xAB, kProcessor, 3, 'a')
                          .Entry(0x01, "io board", 0)
                          .bytes;
  // Written once per test, so the `bytes` member and the file on disk always match and can be
  // hashed against each other.
  std::string path = dir.Write("sample.pkg", bytes).string();
};

TEST_F(InfoCommand, PrintsThePackageForPeople) {
  const auto result = RunPkgflash({"info", path});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_NE(result.out.find("Package: Прошивка\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Entries: 2\n"), std::string::npos) << result.out;
  // Entry lines number from 1 and show the target id, the size right-aligned, then the
  // description; the JSON form numbers from 0 instead.
  EXPECT_NE(result.out.find("    1  abababababababababababababababab        3  Процессор\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("    2  01010101010101010101010101010101        0  io board\n"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(result.err, "");
}

// A description can hold any byte: printed raw, an ESC or a CR LF would
// redraw the terminal or forge a line.
TEST_F(InfoCommand, PrintsControlCharactersEscaped) {
  // A forged package whose header and entry descriptions carry ESC, CR, LF and BEL bytes.
  const auto forged = dir.Write("forged.pkg", PackageBytes{}
                                                  .Header("a\x1b[2Kb", 1)
                                                  .Entry(0x01, "x\r\nPASS\x07", 1)
                                                  .bytes)
                          .string();
  const auto result = RunPkgflash({"info", forged});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  // Each control byte appears as a four-character \xNN escape; the two checks after this one make
  // sure no raw ESC or CR reaches stdout.
  EXPECT_NE(result.out.find("Package: a\\x1b[2Kb\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("  x\\x0d\\x0aPASS\\x07\n"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find('\x1b'), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find('\r'), std::string::npos) << result.out;
}

TEST_F(InfoCommand, PrintsOneJsonObjectWithHashes) {
  const auto result = RunPkgflash({"info", path, "--json"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  // Parsing throws if stdout holds anything besides one JSON document, so an extra line would fail
  // the test.
  const auto json = nlohmann::json::parse(result.out);
  EXPECT_EQ(json["description"], "Прошивка");
  EXPECT_EQ(json["entry_count"], 2);
  // The package digest covers the whole file, header included, and is compared against an
  // independent hash of the same bytes.
  EXPECT_EQ(json["sha256"], Sha256Hex(bytes));
  ASSERT_EQ(json["entries"].size(), 2u);
  const auto& first = json["entries"][0];
  EXPECT_EQ(first["index"], 0);
  EXPECT_EQ(first["target_id"], "abababababababababababababababab");
  EXPECT_EQ(first["description"], "Процессор");
  EXPECT_EQ(first["size"], 3);
  // SHA-256 of "abc".
  EXPECT_EQ(first["sha256"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const auto& second = json["entries"][1];
  EXPECT_EQ(second["index"], 1);
  EXPECT_EQ(second["size"], 0);
  // A zero-size entry still gets a digest, the SHA-256 of no input at all.
  EXPECT_EQ(second["sha256"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Usage errors exit with 2 and file or package errors exit with 3; in every case stdout stays
// empty. The `err` field only has to occur somewhere in stderr.
TEST_F(InfoCommand, ExitStatusesOfFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int exit_status;
    std::string err;  // a part of stderr
  };
  // Dropping the final byte cuts the last image short, so the read fails partway through the file.
  const auto broken = dir.Write("broken.pkg", test::Bytes(bytes.begin(), bytes.end() - 1)).string();
  // `huge` stays a filesystem path here, which is why its cases below call .string() on it.
  const auto huge = dir.Write("huge.pkg", PackageBytes{}.Header("", 1).Entry(1, "", 500001).bytes);
  const std::vector<Case> cases = {
      {"missing file", {"info", (dir.path() / "none.pkg").string()}, 3, ": no such file\n"},
      {"folder", {"info", dir.path().string()}, 3, ": not a regular file\n"},
      {"short file", {"info", broken}, 3, "pkgflash: " + broken + ": at byte "},
      {"oversized image", {"info", huge.string(), "--json"}, 3, "pkgflash: " + huge.string() + ": "},
      {"no package", {"info"}, 2, "PACKAGE"},
      {"unknown option", {"info", path, "--bogus"}, 2, "--bogus"},
      {"two packages", {"info", path, path}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = RunPkgflash(c.arguments);
    EXPECT_EQ(result.exit_status, c.exit_status);
    // An empty `err`, as in "two packages", is found in any stderr, so that case checks only the
    // status and the empty stdout.
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

// One line, in English only, that names the file and the failed check.
TEST_F(InfoCommand, SaysWhichCheckFailedAndWarnsOfTrailingBytes) {
  // 100 bytes ends inside entry 1's description, which the message places at bytes 70 to 101, so
  // the failure is reported at byte 100.
  const auto cut = dir.Write("cut.pkg", test::Bytes(bytes.begin(), bytes.begin() + 100)).string();
  // A header alone that claims 17 entries is refused at the count check, since the limit the
  // message states is 16.
  const auto count = dir.Write("count.pkg", PackageBytes{}.Header("", 17).bytes).string();
  const struct {
    std::string path;
    std::string err;
  } cases[] = {
      {cut, "pkgflash: " + cut +
                ": at byte 100: the file ends inside the description of entry 1, which runs from byte 70 to byte "
                "101\n"},
      {count, "pkgflash: " + count + ": at byte 48: entry count 17 is above 16\n"},
      {(dir.path() / "none.pkg").string(),
       "pkgflash: " + (dir.path() / "none.pkg").string() + ": no such file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto result = RunPkgflash({"info", c.path});
    EXPECT_EQ(result.exit_status, 3);
    // Exact equality: the whole of stderr is that single line, so no second line or translated
    // text may follow it.
    EXPECT_EQ(result.err, c.err);
  }

  // Three bytes appended after a valid package: the run still succeeds with exit 0, and the
  // warning names the count and the offset where the extra bytes start, which is the size of the
  // original package.
  test::Bytes longer = bytes;
  longer.insert(longer.end(), {'x', 'y', 'z'});
  const auto trailing = dir.Write("trailing.pkg", longer).string();
  const auto result = RunPkgflash({"info", trailing});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_NE(result.out.find("Entries: 2\n"), std::string::npos);
  EXPECT_EQ(result.err, "pkgflash: warning: " + trailing + ": 3 bytes after the last entry (from byte " +
                            std::to_string(bytes.size()) + ") are ignored\n");
}

// A valid package followed by 1 GiB the format does not cover (a sparse
// file): every command that hashes the file reads it as a stream and keeps
// only the package, and still names the SHA-256 of the whole file.
TEST_F(InfoCommand, BytesAfterTheLastEntryCostNoMemory) {
  // Under AddressSanitizer the resident size does not show the program's own use, so the bound
  // below cannot be checked there.
  if (!test::kResidentMemoryIsMeaningful) GTEST_SKIP() << "resident memory means nothing under AddressSanitizer";
  constexpr std::uint64_t kTail = std::uint64_t{1} << 30;
  // A 64 MiB bound against a 1 GiB tail: any command that loaded the whole file would exceed it
  // many times over.
  constexpr long kMostKib = 64 * 1024;
  const auto big = dir.path() / "big.pkg";
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // Extending with ftruncate leaves a hole that reads back as zeros, which is why
    // Sha256HexWithZeros gives the expected hash of the whole file.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes.size() + kTail)), 0);
    ::close(fd);
  }
  const std::string sha256 = Sha256HexWithZeros(bytes, kTail);
  // A port to name: a pseudo-terminal nobody answers on.
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  // grantpt and unlockpt must succeed before ptsname names a slave device that the child can open.
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  const std::string port = ::ptsname(terminal);
  // Both program and station are given the same log path; the cases run in order, so the first
  // line of the log comes from program.
  const std::string log = (dir.path() / "run.jsonl").string();
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::string says;  // the line of stdout that carries the file's SHA-256
  } cases[] = {
      {"info --json", {"info", big.string(), "--json"}, "\"sha256\": \"" + sha256 + "\""},
      {"program --log", {"program", big.string(), "--port", port, "--wait", "0.2", "--log", log}, ""},
      {"station", {"station", big.string(), "--port", port, "--log", log},
       "package " + big.string() + ": 2 entries, SHA-256 " + sha256},
  };
  // The program case expects an empty string, which matches any stdout; its digest is checked
  // through the log record at the end instead.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ChildProcess child(test::kPkgflash, c.arguments);
    // Waiting samples the child's peak memory as it runs. The station runs
    // until stopped; it has loaded the package once it names its ports.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool stopped = false;
    // Polls in 20 ms steps for up to 60 s. The SIGINT is sent only once, after the station has
    // printed its ports and so has loaded the package; the other commands exit on their own.
    while (!child.Wait(std::chrono::milliseconds(20)) && std::chrono::steady_clock::now() < end) {
      if (!stopped && child.out().find("\nports: ") != std::string::npos) {
        child.Signal(SIGINT);
        stopped = true;
      }
    }
    // Fails here if the child is still running 10 s after the loop, for example when the station
    // never printed its ports.
    ASSERT_TRUE(child.Wait(std::chrono::seconds(10)));
    const bool said = child.out().find(c.says) != std::string::npos;
    EXPECT_TRUE(said) << child.out() << child.err();
    EXPECT_LT(child.peak_resident_kib(), kMostKib) << "KiB at most";
  }
  ::close(terminal);
  // `program` names it in its records.
  std::ifstream in(log);
  std::string line;
  // Fails if program wrote no record to the log.
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(nlohmann::json::parse(line)["package_sha256"], sha256);
}

// Works with whatever ports the machine has, including none: plain output is one line per port, so
// its line count must equal the JSON array's size. Each device must exist on disk and appear in
// the plain output.
TEST(PortsCommand, ListsThisMachinesPortsAsLinesAndJson) {
  const auto lines = RunPkgflash({"ports"});
  EXPECT_EQ(lines.exit_status, 0) << lines.err;
  const auto listed = RunPkgflash({"ports", "--json"});
  ASSERT_EQ(listed.exit_status, 0) << listed.err;
  const auto json = nlohmann::json::parse(listed.out);
  ASSERT_TRUE(json.is_array());
  std::size_t line_count = 0;
  // Counts newline characters, so a port line without a trailing newline would not be counted.
  for (char c : lines.out) line_count += c == '\n';
  EXPECT_EQ(line_count, json.size()) << lines.out;
  for (const auto& port : json) {
    for (const char* key : {"device", "by_id", "vendor_id", "product_id", "serial_number", "manufacturer",
                            "product", "driver"}) {
      EXPECT_TRUE(port.contains(key)) << key;
    }
    EXPECT_TRUE(std::filesystem::exists(port["device"].get<std::string>()));
    EXPECT_EQ(lines.out.find(port["device"].get<std::string>()) != std::string::npos, true);
  }
}

// Exit 2 with the exact stderr line, which lists every command the program accepts.
TEST(Commands, UnknownCommandIsNamedWithTheCommandsThereAre) {
  const auto result = RunPkgflash({"flash", "x.pkg"});
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.err,
            "pkgflash: unknown command flash; the commands are info, create, program, station, simulate, ports, "
            "report, key, sign, verify, serials, doctor (pkgflash --help)\n");
}

// Help goes to stdout with exit 0, both at the top level and for info.
TEST(Help, ExplainsInfo) {
  const auto top = RunPkgflash({"--help"});
  EXPECT_EQ(top.exit_status, 0);
  EXPECT_NE(top.out.find("info"), std::string::npos) << top.out;
  const auto info = RunPkgflash({"info", "--help"});
  EXPECT_EQ(info.exit_status, 0);
  EXPECT_NE(info.out.find("--json"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("PACKAGE"), std::string::npos) << info.out;
}

}  // namespace
}  // namespace pkgflash

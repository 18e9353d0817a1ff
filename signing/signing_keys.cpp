/*
 * Handles Ed25519 keys for package signing in two builds. On Linux, OpenSSL makes key pairs as two
 * new PEM files, reads private and public PEM keys, signs and verifies. Private key files are
 * refused there unless only their owner has access, and their text is wiped after use. On Windows,
 * libgcrypt only verifies: public PEM keys are decoded by hand from Base64 and a fixed DER head,
 * while making keys, reading private keys and signing return errors with a hint. On both builds a
 * fingerprint is the SHA-256 of the raw public key bytes.
 */
#include "signing/signing_keys.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "digest/sha256.h"

#ifdef _WIN32
#include <gcrypt.h>

#include <array>
#include <string_view>
#include <type_traits>
#else
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pkgflash::signing {
namespace {

[[maybe_unused]] Error KeyError(const std::filesystem::path& path, const std::string& what) {
  return Error{ErrorKind::Usage, path.string() + ": " + what};
}

// Maps only '0'-'9' and lowercase 'a'-'f' correctly. It stops when the array is full or the text
// runs out, and later bytes stay zero.
FingerprintBytes FromHex(const std::string& hex) {
  FingerprintBytes bytes{};
  auto nibble = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
  for (std::size_t i = 0; i < bytes.size() && 2 * i + 1 < hex.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>((nibble(hex[2 * i]) << 4) | nibble(hex[2 * i + 1]));
  }
  return bytes;
}

}  // namespace

// Turns Sha256Hex's hex text back into bytes; when no digest is produced, the array is
// value-initialized.
FingerprintBytes FingerprintOf(const PublicKeyBytes& key) {
  const std::optional<std::string> hex = Sha256Hex(key);
  return hex ? FromHex(*hex) : FingerprintBytes{};
}

#ifdef _WIN32

// Windows verifies with libgcrypt; keys are made and packages signed on Linux.
struct SigningKey::Handle {};

namespace {

// Adds the platform note to the message and a hint that names the .pub file as what this build
// accepts.
Error LinuxOnly(const std::filesystem::path& path, const std::string& what) {
  Error error = KeyError(path, what + " only on Linux; this Windows build checks signatures only");
  error.hint = "Make keys and sign packages with pkgflash on Linux; give this build the .pub file.";
  return error;
}

// The DER head of an Ed25519 SubjectPublicKeyInfo: the 32 key bytes follow it.
constexpr std::array<std::uint8_t, 12> kEd25519KeyInfoHead = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                              0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

// Base64 without line breaks or spaces; false on any other character or a
// length that is not whole.
bool DecodeBase64(std::string_view text, std::vector<std::uint8_t>& out) {
  std::uint32_t bits = 0;
  int count = 0;
  std::size_t padding = 0;
  // The code skips whitespace and turns each group of four characters into three bytes. '='
  // contributes zero bits and is counted, and a leftover group of one to three characters fails
  // after the loop.
  for (const char c : text) {
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    int value = -1;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    else if (c >= '0' && c <= '9') value = c - '0' + 52;
    else if (c == '+') value = 62;
    else if (c == '/') value = 63;
    else if (c == '=') {
      ++padding;
      value = 0;
    }
    // Any character other than '=' after a '=' fails, and so does a third '='.
    if (value < 0 || (padding > 0 && c != '=') || padding > 2) return false;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      out.push_back(static_cast<std::uint8_t>(bits >> 16));
      out.push_back(static_cast<std::uint8_t>(bits >> 8));
      out.push_back(static_cast<std::uint8_t>(bits));
      bits = 0;
      count = 0;
    }
  }
  if (count != 0) return false;
  // A final group with one '=' has added three bytes; this resize drops the last one.
  out.resize(out.size() - padding);
  return true;
}

void InitGcrypt() {
  // As a function-local static, the library is checked and initialised once, on the first Verify.
  static const bool ready = [] {
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  (void)ready;
}

// Lets unique_ptr release each built s-expression, so an early return in Verify frees those
// already built.
struct SexpFree {
  void operator()(gcry_sexp_t sexp) const { gcry_sexp_release(sexp); }
};
using Sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, SexpFree>;

}  // namespace

bool SignaturesAvailable() { return true; }

Status GenerateKeyFiles(const std::filesystem::path& path) { return LinuxOnly(path, "keys are made"); }
Expected<SigningKey> ReadSigningKey(const std::filesystem::path& path) { return LinuxOnly(path, "packages are signed"); }

Expected<PublicKeyBytes> ReadPublicKey(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return KeyError(path, std::string("cannot open the key file: ") + std::strerror(errno));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return KeyError(path, "cannot read the key file");
  // Refuses any private key text before any parsing.
  if (text.find("PRIVATE KEY-----") != std::string::npos) {
    return LinuxOnly(path, "private keys are read");
  }
  static constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----";
  static constexpr std::string_view kEnd = "-----END PUBLIC KEY-----";
  const std::size_t begin = text.find(kBegin);
  const std::size_t end = begin == std::string::npos ? begin : text.find(kEnd, begin);
  std::vector<std::uint8_t> der;
  // The key is accepted only when both markers appear in order and the text between them decodes.
  // The result must also be exactly the fixed head plus one key's bytes, with the head matching
  // byte for byte.
  if (end == std::string::npos ||
      !DecodeBase64(std::string_view(text).substr(begin + kBegin.size(), end - begin - kBegin.size()), der) ||
      der.size() != kEd25519KeyInfoHead.size() + PublicKeyBytes{}.size() ||
      !std::equal(kEd25519KeyInfoHead.begin(), kEd25519KeyInfoHead.end(), der.begin())) {
    return KeyError(path, "is not an Ed25519 key in PEM");
  }
  PublicKeyBytes raw{};
  std::copy(der.begin() + kEd25519KeyInfoHead.size(), der.end(), raw.begin());
  return raw;
}

PublicKeyBytes PublicKeyOf(const SigningKey&) { return {}; }
Expected<SignatureBytes> Sign(const SigningKey&, std::span<const std::uint8_t>) {
  return Error{ErrorKind::Usage, "packages are signed only on Linux; this Windows build checks signatures only"};
}

bool Verify(const PublicKeyBytes& key, std::span<const std::uint8_t> bytes, const SignatureBytes& signature) {
  InitGcrypt();
  gcry_sexp_t made = nullptr;
  if (gcry_sexp_build(&made, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                      static_cast<int>(key.size()), key.data()) != 0) {
    return false;
  }
  const Sexp public_key(made);
  // Ownership has moved into a Sexp, so `made` is reset before it receives the next build.
  made = nullptr;
  // The signature's first half becomes r and its second half s.
  const std::size_t half = signature.size() / 2;
  if (gcry_sexp_build(&made, nullptr, "(sig-val (eddsa (r %b) (s %b)))", static_cast<int>(half), signature.data(),
                      static_cast<int>(half), signature.data() + half) != 0) {
    return false;
  }
  const Sexp signed_value(made);
  made = nullptr;
  if (gcry_sexp_build(&made, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(bytes.size()), bytes.data()) != 0) {
    return false;
  }
  const Sexp data(made);
  // gcry_pk_verify returns 0 only for a good signature; every error code reads as false.
  return gcry_pk_verify(signed_value.get(), data.get(), public_key.get()) == 0;
}

#else

// Owns one EVP_PKEY and frees it. Copying is deleted so only one Handle ever frees it, and
// SigningKey shares that Handle through a shared_ptr.
struct SigningKey::Handle {
  explicit Handle(EVP_PKEY* key) : pkey(key) {}
  ~Handle() { EVP_PKEY_free(pkey); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  EVP_PKEY* pkey;
};

namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct MdFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, MdFree>;

// The bytes of a key file; wiped when dropped, since they may be a private key.
struct KeyText {
  std::vector<char> bytes;
  ~KeyText() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

Status ReadKeyText(const std::filesystem::path& path, KeyText& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return KeyError(path, std::string("cannot open the key file: ") + std::strerror(errno));
  text.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return KeyError(path, "cannot read the key file");
  return {};
}

// Any group or other permission bit (read, write or execute) rejects the key, and the hint gives
// the chmod that clears them all. stat follows links, so the target's mode is the one checked.
Status RequirePrivatePermissions(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return KeyError(path, std::string("cannot examine the key file: ") + std::strerror(errno));
  if ((status.st_mode & 077) != 0) {
    Error error = KeyError(path, "the private key can be read by group or others; it is not used");
    error.hint = "Run: chmod 600 '" + path.string() + "'";
    return error;
  }
  return {};
}

// Parses through an in-memory BIO over the bytes, giving nullptr on any failure, including a BIO
// that cannot be created.
Pkey ParsePrivate(const KeyText& text) {
  Bio bio{BIO_new_mem_buf(text.bytes.data(), static_cast<int>(text.bytes.size()))};
  if (!bio) return nullptr;
  return Pkey{PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)};
}

Pkey ParsePublic(const KeyText& text) {
  Bio bio{BIO_new_mem_buf(text.bytes.data(), static_cast<int>(text.bytes.size()))};
  if (!bio) return nullptr;
  return Pkey{PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr)};
}

// Fails unless OpenSSL gives exactly as many bytes as the array holds.
bool RawPublic(EVP_PKEY* key, PublicKeyBytes& raw) {
  std::size_t size = raw.size();
  return EVP_PKEY_get_raw_public_key(key, raw.data(), &size) == 1 && size == raw.size();
}

// The marker ends every PEM private key header, whatever word comes before "PRIVATE KEY".
bool LooksPrivate(const KeyText& text) {
  static constexpr std::string_view kMark = "PRIVATE KEY-----";
  return std::search(text.bytes.begin(), text.bytes.end(), kMark.begin(), kMark.end()) != text.bytes.end();
}

// Creates `path` only if no file has the name, writes `text` and flushes it.
Status WriteNewFile(const std::filesystem::path& path, const std::string& text, mode_t mode) {
  // O_EXCL makes the open fail when anything, a symbolic link included, already has the name, so
  // no existing file is replaced.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return KeyError(path, std::string("cannot create the key file: ") + std::strerror(errno));
  std::size_t at = 0;
  // fchmod sets the exact mode, since the mode given to open is narrowed by the umask.
  bool ok = ::fchmod(fd, mode) == 0;
  while (ok && at < text.size()) {
    const ssize_t written = ::write(fd, text.data() + at, text.size() - at);
    // An interrupted write is retried; a write of zero bytes counts as failure, so the loop cannot
    // spin.
    if (written < 0 && errno == EINTR) continue;
    ok = written > 0;
    if (ok) at += static_cast<std::size_t>(written);
  }
  ok = ok && ::fsync(fd) == 0;
  // errno is saved before close, so the message reports a failed fchmod, write or fsync rather
  // than whatever close sets.
  const int saved = errno;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    std::error_code ignored;
    // Removes a partly written file, so no broken key file is left behind.
    std::filesystem::remove(path, ignored);
    return KeyError(path, std::string("cannot write the key file: ") + std::strerror(saved));
  }
  return {};
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

}  // namespace

bool SignaturesAvailable() { return true; }

// For "k" this makes "k" (private, 0600) and "k.pub" (public, 0644). Both names are checked first,
// with is_symlink catching a link whose target is missing, and the key is generated and both PEM
// texts encoded before anything is written. The private text is wiped once written, and if writing
// the public file fails, the private file is removed.
Status GenerateKeyFiles(const std::filesystem::path& path) {
  std::filesystem::path public_path = path;
  public_path += ".pub";
  std::error_code error;
  for (const auto& name : {path, public_path}) {
    if (std::filesystem::exists(name, error) || std::filesystem::is_symlink(name, error)) {
      return KeyError(name, "already exists; a key file is never overwritten");
    }
  }
  Pkey key{EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")};
  if (!key) return Error{ErrorKind::System, "cannot generate an Ed25519 key"};
  Bio private_pem{BIO_new(BIO_s_mem())};
  Bio public_pem{BIO_new(BIO_s_mem())};
  if (!private_pem || !public_pem ||
      PEM_write_bio_PrivateKey(private_pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_PUBKEY(public_pem.get(), key.get()) != 1) {
    return Error{ErrorKind::System, "cannot encode the new key as PEM"};
  }
  std::string private_text = BioText(private_pem.get());
  const Status written = WriteNewFile(path, private_text, 0600);
  OPENSSL_cleanse(private_text.data(), private_text.size());
  if (!written) return written;
  if (Status status = WriteNewFile(public_path, BioText(public_pem.get()), 0644); !status) {
    std::filesystem::remove(path, error);
    return status;
  }
  return {};
}

// Works in this order: read, look for a private-key marker, refuse loose permissions, then parse
// and require Ed25519. `text` wipes the key bytes when it goes out of scope on every path.
Expected<SigningKey> ReadSigningKey(const std::filesystem::path& path) {
  KeyText text;
  if (Status read = ReadKeyText(path, text); !read) return read.error();
  if (!LooksPrivate(text)) return KeyError(path, "is not a PEM private key");
  if (Status status = RequirePrivatePermissions(path); !status) return status.error();
  Pkey key = ParsePrivate(text);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
    return KeyError(path, "is not an Ed25519 private key in PEM");
  }
  // release hands the EVP_PKEY to Handle, which frees it from then on.
  return SigningKey{std::make_shared<SigningKey::Handle>(key.release())};
}

// Also accepts a private key file, after the same permission check, and returns its public half.
Expected<PublicKeyBytes> ReadPublicKey(const std::filesystem::path& path) {
  KeyText text;
  if (Status read = ReadKeyText(path, text); !read) return read.error();
  Pkey key;
  if (LooksPrivate(text)) {
    if (Status status = RequirePrivatePermissions(path); !status) return status.error();
    key = ParsePrivate(text);
  } else {
    key = ParsePublic(text);
  }
  PublicKeyBytes raw{};
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519 || !RawPublic(key.get(), raw)) {
    return KeyError(path, "is not an Ed25519 key in PEM");
  }
  return raw;
}

PublicKeyBytes PublicKeyOf(const SigningKey& key) {
  PublicKeyBytes raw{};
  RawPublic(key.handle().pkey, raw);
  return raw;
}

Expected<SignatureBytes> Sign(const SigningKey& key, std::span<const std::uint8_t> bytes) {
  MdContext context{EVP_MD_CTX_new()};
  SignatureBytes signature{};
  std::size_t size = signature.size();
  // Ed25519 signs in one pass without a separate digest, so the digest argument is null; a
  // signature of any other size is an error.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.handle().pkey) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &size, bytes.data(), bytes.size()) != 1 ||
      size != signature.size()) {
    return Error{ErrorKind::System, "cannot make an Ed25519 signature"};
  }
  return signature;
}

bool Verify(const PublicKeyBytes& key, std::span<const std::uint8_t> bytes, const SignatureBytes& signature) {
  // Builds the key from the raw bytes. Only a result of 1 from EVP_DigestVerify counts, since
  // other values mean a mismatch or an error.
  Pkey pkey{EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size())};
  MdContext context{EVP_MD_CTX_new()};
  return pkey && context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(context.get(), signature.data(), signature.size(), bytes.data(), bytes.size()) == 1;
}

#endif

}  // namespace pkgflash::signing

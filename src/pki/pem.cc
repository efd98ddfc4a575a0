#include "src/pki/pem.h"

#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <climits>

#include "src/pki/openssl.h"

namespace nimb::pki {

namespace {

constexpr std::string_view kBeginMarker = "-----BEGIN";

// OpenSSL's reading of the first block of `text`, which fails at a
// malformed block. `scanned` grows by the bytes read.
std::optional<PemBlock> ReadFirstBlock(std::string_view text, size_t& scanned) {
  if (text.size() > INT_MAX) return std::nullopt;
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) {
    ClearOpenSslErrors();
    return std::nullopt;
  }
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  const bool read = PEM_read_bio(bio.get(), &name, &header, &data, &length) == 1;
  char* unread = nullptr;
  const size_t unread_size = static_cast<size_t>(BIO_get_mem_data(bio.get(), &unread));
  scanned += text.size() - unread_size;
  if (!read) {
    ClearOpenSslErrors();
    return std::nullopt;
  }
  PemBlock block{
      .type = name,
      .bytes = std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length)),
      .rest = text.substr(text.size() - unread_size)};
  OPENSSL_free(name);
  OPENSSL_free(header);
  // The block may hold a private key: leave no copy in freed memory.
  OPENSSL_clear_free(data, static_cast<size_t>(length));
  return block;
}

}  // namespace

// OpenSSL gives up at a malformed block, so the search resumes after that
// block's begin marker. Text full of begin lines would make every resumed
// read run to its end; reading stops once it has covered the text a few
// times over, which only such text reaches.
std::optional<PemBlock> DecodePemBlock(std::string_view text) {
  const size_t budget = 4 * text.size() + 65536;
  size_t scanned = 0;
  while (scanned <= budget) {
    if (auto block = ReadFirstBlock(text, scanned)) return block;
    const size_t begin = text.find(kBeginMarker);
    if (begin == std::string_view::npos) break;
    text.remove_prefix(begin + kBeginMarker.size());
  }
  return std::nullopt;
}

Expected<std::string> EncodePemBlock(std::string_view type, std::string_view der) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  const std::string name(type);
  if (!bio ||
      PEM_write_bio(bio.get(), name.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                    static_cast<long>(der.size())) <= 0) {
    return Unexpected(OpenSslError("PEM encoding failed"));
  }
  char* pem = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &pem);
  std::string result(pem, static_cast<size_t>(size));
  OPENSSL_cleanse(pem, static_cast<size_t>(size));
  return result;
}

}  // namespace nimb::pki

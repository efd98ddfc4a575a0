#include "src/pki/pem.h"

#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <climits>

#include "src/pki/openssl.h"

namespace nimb::pki {

std::optional<PemBlock> DecodePemBlock(std::string_view text) {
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
  if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
    ClearOpenSslErrors();
    return std::nullopt;
  }
  PemBlock block{
      .type = name,
      .bytes = std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length)),
      .rest = {}};
  OPENSSL_free(name);
  OPENSSL_free(header);
  // The block may hold a private key: leave no copy in freed memory.
  OPENSSL_clear_free(data, static_cast<size_t>(length));

  char* unread = nullptr;
  const long unread_size = BIO_get_mem_data(bio.get(), &unread);
  block.rest = text.substr(text.size() - static_cast<size_t>(unread_size));
  return block;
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

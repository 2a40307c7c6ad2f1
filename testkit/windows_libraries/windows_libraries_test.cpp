// The third-party libraries built for Windows, checked for what the product asks of each. The
// expected values of the crypto and archive checks were made by independent implementations
// (PyNaCl, Python's hashlib and zipfile), not by the library under test.
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <curl/curl.h>
#include <expat.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <sodium.h>
#include <yaml.h>
#include <zip.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Two digits make one byte. EXPECT is used because ASSERT cannot return from a function that has a
// result.
std::vector<unsigned char> from_hex(std::string_view hex) {
  std::vector<unsigned char> bytes(hex.size() / 2);
  size_t length = 0;
  EXPECT_EQ(sodium_hex2bin(bytes.data(), bytes.size(), hex.data(), hex.size(), nullptr, &length, nullptr), 0);
  bytes.resize(length);
  return bytes;
}

// sodium_bin2hex also writes a closing NUL, so a 32-byte digest needs 65 characters; pop_back then
// leaves the 64 digits.
std::string to_hex(const unsigned char* data, size_t size) {
  std::string hex(size * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), data, size);
  hex.pop_back();
  return hex;
}

TEST(WindowsLibraries, CurlHasSchannelHttp2AndOnlyHttp) {
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_ALL), CURLE_OK);
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  // A substring is enough because the text may name more than the TLS backend. Schannel is the TLS
  // implementation that comes with Windows.
  EXPECT_THAT(info->ssl_version, HasSubstr("Schannel"));
  const struct {
    int bit;
    const char* name;
  } features[] = {{CURL_VERSION_SSL, "TLS"},
                  {CURL_VERSION_HTTP2, "HTTP/2"},
                  {CURL_VERSION_ASYNCHDNS, "resolver thread"},
                  {CURL_VERSION_IPV6, "IPv6"}};
  for (const auto& feature : features) EXPECT_TRUE(info->features & feature.bit) << feature.name;
  // Comparing whole sets makes an extra protocol, such as ftp, fail just as a missing one does,
  // whatever order libcurl lists them in.
  std::set<std::string> protocols;
  for (const char* const* p = info->protocols; *p != nullptr; ++p) protocols.insert(*p);
  EXPECT_EQ(protocols, (std::set<std::string>{"http", "https"}));
  // The headers the product compiles against are those of the libraries it links.
  EXPECT_STREQ(info->version, LIBCURL_VERSION);
  // libcurl leaves this pointer null when it was built without nghttp2.
  ASSERT_NE(info->nghttp2_version, nullptr);
  EXPECT_STREQ(info->nghttp2_version, NGHTTP2_VERSION);
  curl_global_cleanup();
}

// The HTTP client drives transfers through the multi interface and waits in curl_multi_poll,
// which on Windows rests on winsock and libcurl's own wake-up socket pair.
TEST(WindowsLibraries, CurlMultiTransferReportsARefusedConnection) {
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_ALL), CURLE_OK);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  ASSERT_TRUE(multi && easy);
  // Port 1 of the loopback address has no listener.
  curl_easy_setopt(easy.get(), CURLOPT_URL, "http://127.0.0.1:1/");
  // Limits the connect phase to 20 seconds. An attempt that is neither accepted nor refused then
  // ends with a timeout code, which fails the check below instead of hanging the test.
  curl_easy_setopt(easy.get(), CURLOPT_CONNECTTIMEOUT_MS, 20000L);
  ASSERT_EQ(curl_multi_add_handle(multi.get(), easy.get()), CURLM_OK);
  // Starts at 1 so that the loop calls curl_multi_perform at least once; that call then overwrites
  // it with the number of unfinished transfers.
  int running = 1;
  while (running > 0) {
    ASSERT_EQ(curl_multi_perform(multi.get(), &running), CURLM_OK);
    if (running > 0) {
      // Waits up to 1000 ms for socket activity, so the loop does not spin. It is skipped once the
      // transfer has ended, when there is nothing left to wait for.
      ASSERT_EQ(curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr), CURLM_OK);
    }
  }
  // CURLM_OK above means just that the multi handle worked. The outcome of the transfer itself
  // comes in this message, which must be read before curl_multi_remove_handle makes it invalid.
  int left = 0;
  CURLMsg* done = curl_multi_info_read(multi.get(), &left);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->data.result, CURLE_COULDNT_CONNECT) << curl_easy_strerror(done->data.result);
  curl_multi_remove_handle(multi.get(), easy.get());
  curl_global_cleanup();
}

// sodium_init picks the SSE/AVX code the processor runs; the answers must be those of PyNaCl and
// hashlib, and a changed byte must be refused.
TEST(WindowsLibraries, SodiumAgreesWithAnIndependentImplementation) {
  // sodium_init gives 0 the first time, 1 if the library is already initialised and -1 on failure,
  // so both non-negative values pass.
  ASSERT_GE(sodium_init(), 0);

  // The maximum size gives the full 64-byte BLAKE2b digest, hence 128 hex digits below. No key is
  // passed.
  unsigned char digest[crypto_generichash_BYTES_MAX];
  const std::string abc = "abc";
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(abc.data()), abc.size(),
                     nullptr, 0);
  EXPECT_EQ(to_hex(digest, sizeof digest),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");

  std::vector<unsigned char> key(crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
  std::vector<unsigned char> nonce(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
  // Fixed inputs keep the results comparable: the key is the bytes 0 to 31 and the nonce 0 to 23.
  // The plaintext runs 3, 10, 17 and so on, repeating after 256 bytes, and its 4096 bytes span 64
  // cipher blocks.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i);
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<unsigned char>(i);
  std::vector<unsigned char> plain(4096);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>((i * 7 + 3) % 256);
  const std::string aad = "header";
  const auto* aad_bytes = reinterpret_cast<const unsigned char*>(aad.data());
  std::vector<unsigned char> sealed(plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long sealed_size = 0;
  ASSERT_EQ(
      crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &sealed_size, plain.data(), plain.size(),
                                                 aad_bytes, aad.size(), nullptr, nonce.data(), key.data()),
      0);
  // 4096 bytes of ciphertext plus the 16-byte authentication tag.
  ASSERT_EQ(sealed_size, 4112u);
  unsigned char sealed_digest[32];
  // A 32-byte digest stands for the whole sealed text, so one short expected value covers all 4112
  // bytes.
  crypto_generichash(sealed_digest, sizeof sealed_digest, sealed.data(), sealed.size(), nullptr, 0);
  EXPECT_EQ(to_hex(sealed_digest, sizeof sealed_digest),
            "e049e1d78973a41644e1c99676a53706ae9baa05c9f078c9b4c5dc575751e3dd");
  std::vector<unsigned char> opened(plain.size());
  unsigned long long opened_size = 0;
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(opened.data(), &opened_size, nullptr, sealed.data(),
                                                       sealed.size(), aad_bytes, aad.size(), nonce.data(),
                                                       key.data()),
            0);
  EXPECT_EQ(opened, plain);
  // Flips one bit inside the ciphertext, ahead of the tag in the last 16 bytes. The tag no longer
  // fits, so decryption must report failure.
  sealed[100] ^= 1;
  EXPECT_NE(crypto_aead_xchacha20poly1305_ietf_decrypt(opened.data(), &opened_size, nullptr, sealed.data(),
                                                       sealed.size(), aad_bytes, aad.size(), nonce.data(),
                                                       key.data()),
            0);

  // The 32-byte key from above serves again as the Ed25519 seed. Key derivation and signing are
  // both deterministic, so the public key and the signature can be compared byte for byte.
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  ASSERT_EQ(crypto_sign_seed_keypair(public_key, secret_key, key.data()), 0);
  EXPECT_EQ(to_hex(public_key, sizeof public_key),
            "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8");
  const std::string message = "corvane";
  const auto* message_bytes = reinterpret_cast<const unsigned char*>(message.data());
  unsigned char signature[crypto_sign_BYTES];
  ASSERT_EQ(crypto_sign_detached(signature, nullptr, message_bytes, message.size(), secret_key), 0);
  EXPECT_EQ(to_hex(signature, sizeof signature),
            "bf7db97fc7d14d008dcdc5050a25969fce21675354ef003cadd40346f57f9608"
            "1b796623865ed7945bfb57b05c11c82020aacb8788c239d4d1330f5afe434f03");
  signature[0] ^= 1;
  EXPECT_NE(crypto_sign_verify_detached(signature, message_bytes, message.size(), public_key), 0);
}

// size must be the uncompressed size from zip_stat_index. A short read or an error (-1) differs
// from it and fails the test. A member that does not open gives an empty string, so the null
// handle is not read.
std::string text_of_member(zip_t* archive, zip_uint64_t index, zip_uint64_t size) {
  std::string text(size, '\0');
  zip_file_t* member = zip_fopen_index(archive, index, 0);
  EXPECT_NE(member, nullptr) << zip_strerror(archive);
  if (member == nullptr) return {};
  EXPECT_EQ(zip_fread(member, text.data(), size), static_cast<zip_int64_t>(size));
  zip_fclose(member);
  return text;
}

// A deflated archive written by Python's zipfile reads back; one written here is deflated and
// reads back too.
TEST(WindowsLibraries, LibzipInflatesAndDeflates) {
  const std::string expected = [] {
    std::string text;
    for (int i = 0; i < 40; ++i) text += "line of text\n";
    return text;
  }();
  const std::vector<unsigned char> made_elsewhere = from_hex(
      "504b030414000000080083182258e13852c11400000008020000090000006e6f7465732e747874cbc9cc4b55c84f5328"
      "49ad28e1ca19e58c540e00504b0102140314000000080083182258e13852c114000000080200000900000000000000000000"
      "008001000000006e6f7465732e747874504b05060000000001000100370000003b0000000000");
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer. It reads from the vector directly, so
  // made_elsewhere must outlive the archive.
  zip_source_t* source = zip_source_buffer_create(made_elsewhere.data(), made_elsewhere.size(), 0, &error);
  ASSERT_NE(source, nullptr);
  // ZIP_CHECKCONS adds stricter consistency checks on opening. On success the archive takes over
  // the source, so zip_discard releases both.
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  ASSERT_NE(archive, nullptr) << zip_error_strerror(&error);
  zip_stat_t stat;
  ASSERT_EQ(zip_stat_index(archive, 0, 0, &stat), 0);
  EXPECT_STREQ(stat.name, "notes.txt");
  EXPECT_EQ(stat.comp_method, ZIP_CM_DEFLATE);
  EXPECT_EQ(text_of_member(archive, 0, stat.size), expected);
  zip_discard(archive);

  // An empty buffer source that libzip can write to, so the new archive is built in memory.
  zip_source_t* written = zip_source_buffer_create(nullptr, 0, 0, &error);
  ASSERT_NE(written, nullptr);
  // zip_close drops the archive's reference to the source. This extra one keeps the written bytes
  // alive for the second open, which takes it over.
  zip_source_keep(written);
  archive = zip_open_from_source(written, ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr) << zip_error_strerror(&error);
  // The data is not read until zip_close, so expected must live until then. A failure gives -1,
  // which is why the index is checked before the cast to unsigned.
  const zip_int64_t index =
      zip_file_add(archive, "notes.txt", zip_source_buffer(archive, expected.data(), expected.size(), 0),
                   ZIP_FL_ENC_UTF_8);
  ASSERT_GE(index, 0) << zip_strerror(archive);
  ASSERT_EQ(zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9), 0);
  // Compression and writing happen here, so their errors show up in this result.
  ASSERT_EQ(zip_close(archive), 0);
  archive = zip_open_from_source(written, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  ASSERT_NE(archive, nullptr) << zip_error_strerror(&error);
  ASSERT_EQ(zip_stat_index(archive, 0, 0, &stat), 0);
  EXPECT_EQ(stat.comp_method, ZIP_CM_DEFLATE);
  // The text is 40 lines of 13 bytes, 520 in all, so the member must take fewer than 130 bytes.
  // Data stored without compression could not pass.
  EXPECT_LT(stat.comp_size, stat.size / 4);
  EXPECT_EQ(text_of_member(archive, 0, stat.size), expected);
  zip_discard(archive);
}

TEST(WindowsLibraries, BrotliRoundTrip) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "<div class=\"card\">" + std::to_string(i) + "</div>\n";
  // The worst-case bound ensures that the output fits. packed_size goes in as the capacity and
  // comes back as the number of bytes written.
  std::vector<uint8_t> packed(BrotliEncoderMaxCompressedSize(text.size()));
  size_t packed_size = packed.size();
  ASSERT_TRUE(BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &packed_size,
                                    packed.data()));
  // The text has 5490 bytes, so fewer than 549 are allowed.
  EXPECT_LT(packed_size, text.size() / 10);
  std::string unpacked(text.size(), '\0');
  // Also capacity in, length out. A shorter result would leave NUL bytes at the end of unpacked
  // and fail the comparison.
  size_t unpacked_size = unpacked.size();
  ASSERT_EQ(BrotliDecoderDecompress(packed_size, packed.data(), &unpacked_size,
                                    reinterpret_cast<uint8_t*>(unpacked.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  EXPECT_EQ(unpacked, text);
}

TEST(WindowsLibraries, ExpatParsesAndLocatesErrors) {
  struct Seen {
    std::vector<std::string> elements;
  } seen;
  // Each call makes its own parser, since an expat parser that has finished a document takes no
  // more input. seen is shared, so element names from later calls are added to the earlier ones.
  auto parse = [&](std::string_view document) {
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
        XML_ParserCreate("UTF-8"), XML_ParserFree);
    XML_SetUserData(parser.get(), &seen);
    // Expat takes a plain function pointer, so the lambda cannot capture; seen reaches it through
    // the user data pointer.
    XML_SetStartElementHandler(parser.get(), [](void* data, const XML_Char* name, const XML_Char**) {
      static_cast<Seen*>(data)->elements.push_back(name);
    });
    // The final 1 marks this as the last piece of input, so a document that stops early is an
    // error. The code and line are read below while the parser still exists.
    const XML_Status status = XML_Parse(parser.get(), document.data(), static_cast<int>(document.size()), 1);
    return std::make_tuple(status, XML_GetErrorCode(parser.get()), XML_GetCurrentLineNumber(parser.get()));
  };
  auto [status, code, line] = parse("<Result>\n<Key>a/b</Key><ETag>\"x\"</ETag></Result>");
  EXPECT_EQ(status, XML_STATUS_OK);
  EXPECT_THAT(seen.elements, ElementsAre("Result", "Key", "ETag"));
  std::tie(status, code, line) = parse("<Result>\n<Key>a</Value></Result>");
  EXPECT_EQ(status, XML_STATUS_ERROR);
  EXPECT_EQ(code, XML_ERROR_TAG_MISMATCH);
  EXPECT_EQ(line, 2u);
}

// The YAML files are read through libyaml's events.
TEST(WindowsLibraries, LibyamlReadsEventsAndLocatesErrors) {
  auto read = [](std::string_view document) {
    yaml_parser_t parser;
    EXPECT_EQ(yaml_parser_initialize(&parser), 1);
    // The parser keeps a pointer to this text and does not copy it, so document must stay alive
    // until the parser is deleted.
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(document.data()),
                                 document.size());
    std::vector<std::string> scalars;
    bool failed = false;
    for (bool end = false; !end;) {
      yaml_event_t event;
      // A result of 0 means a syntax error. No event was produced, so the loop leaves without
      // deleting one.
      if (yaml_parser_parse(&parser, &event) == 0) {
        failed = true;
        break;
      }
      // Mapping keys, values and list items all arrive as scalars, with quotes already removed.
      // Other events, such as the start of a list, are passed over.
      if (event.type == YAML_SCALAR_EVENT) {
        scalars.emplace_back(reinterpret_cast<const char*>(event.data.scalar.value),
                             event.data.scalar.length);
      }
      // The type is read first because yaml_event_delete clears the event.
      end = event.type == YAML_STREAM_END_EVENT;
      yaml_event_delete(&event);
    }
    // Copied out before yaml_parser_delete wipes the parser.
    const size_t line = parser.problem_mark.line;
    yaml_parser_delete(&parser);
    return std::make_tuple(scalars, failed, line);
  };
  auto [scalars, failed, line] = read("model: \"gpt\"\nhosts: [a, 中文]\n");
  EXPECT_FALSE(failed);
  EXPECT_THAT(scalars, ElementsAre("model", "gpt", "hosts", "a", "中文"));
  // The list is never closed, which shows only at the end of the input, after the second newline.
  // libyaml counts lines from 0, so 2 means the third line.
  std::tie(scalars, failed, line) = read("model: gpt\nhosts: [a, b\n");
  EXPECT_TRUE(failed);
  EXPECT_EQ(line, 2u);
}

}  // namespace

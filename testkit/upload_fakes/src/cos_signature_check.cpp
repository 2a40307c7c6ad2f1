// The COS "q-sign-algorithm=sha1" check as the provider documents it and its own signer computes
// it, written apart from the client's signer so that the two can disagree: the signed path is
// the decoded request path, and names and values are encoded by the store's table.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "testkit/fake_cos.h"

namespace corvane::testkit {
namespace {

// The buffer takes two digits and the terminating NUL. "%02x" keeps a leading zero, so byte 0x0a
// gives "0a" and a 20-byte SHA-1 gives 40 characters.
std::string to_hex(const unsigned char* data, std::size_t len) {
  std::string out;
  char buf[3];
  for (std::size_t i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", data[i]);
    out += buf;
  }
  return out;
}

std::string sha1_of(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  return to_hex(md, len);
}

// The result is lower-case hex text, not raw bytes; check_cos_signature passes that text back in
// as the key of its second HMAC.
std::string hmac_of(const std::string& key, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return to_hex(md, len);
}

// UrlEncode of the documentation: letters, digits and "-_.~" stay, all else is %XX (upper case).
std::string url_encode(const std::string& s) {
  std::string out;
  char buf[4];
  // Unsigned bytes keep isalnum within its valid range and print as two digits from 0x80 up: the
  // UTF-8 bytes of "é" become "%C3%A9".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// An incomplete or non-hexadecimal escape stays as it is and "+" is not turned into a space:
// "a%2Fb%zz" gives "a/b%zz".
std::string url_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Empty pieces are kept, so an empty string gives one empty piece, not none. Callers for whom
// empty means "no entries" test for that before they split.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto pos = s.find(sep, start);
    parts.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return parts;
}

// "k1=v1&k2=v2" from (key, value) pairs sorted by key; the list "k1;k2".
std::pair<std::string, std::string> canonical(std::vector<std::pair<std::string, std::string>> pairs) {
  // Pairs compare by key, then by value, so a repeated key also has one fixed order. "uploadid=x"
  // and "partnumber=2" give the list "partnumber;uploadid" and the text "partnumber=2&uploadid=x".
  std::sort(pairs.begin(), pairs.end());
  std::string list, text;
  for (const auto& [k, v] : pairs) {
    if (!list.empty()) {
      list += ';';
      text += '&';
    }
    list += k;
    text += k + "=" + v;
  }
  return {list, text};
}

}  // namespace

// Returns an empty string when the signature holds, otherwise the first reason it does not. The
// keys of `headers` must already be lower case, because the lookups here are exact;
// FakeCos::handle lowers them before it calls.
std::string check_cos_signature(const std::string& method, const std::string& path, const std::string& query,
                                const std::map<std::string, std::string>& headers,
                                const std::string& secret_id, const std::string& secret_key,
                                std::int64_t now_unix_seconds) {
  const auto auth_it = headers.find("authorization");
  if (auth_it == headers.end()) return "no authorization header";
  std::map<std::string, std::string> auth;
  for (const auto& piece : split(auth_it->second, '&')) {
    const auto eq = piece.find('=');
    if (eq == std::string::npos) return "malformed authorization";
    // Only the first "=" separates name from value, so a value may contain more of them. A field
    // that is absent reads as empty in the comparisons below.
    auth[piece.substr(0, eq)] = piece.substr(eq + 1);
  }
  if (auth["q-sign-algorithm"] != "sha1") return "algorithm is not sha1";
  if (auth["q-ak"] != secret_id) return "unknown secret id";
  const auto window = split(auth["q-key-time"], ';');
  if (window.size() != 2 || auth["q-sign-time"] != auth["q-key-time"]) return "bad key time";
  const std::int64_t start = std::stoll(window[0]);
  const std::int64_t end = std::stoll(window[1]);
  // A client clock may run up to 60 seconds ahead, but the end has no slack: for "1000;4600" the
  // times 940 to 4600 pass, while 939 and 4601 fail.
  if (now_unix_seconds < start - 60 || now_unix_seconds > end) return "signature expired";

  // Every query parameter must be signed.
  std::vector<std::pair<std::string, std::string>> params;
  if (!query.empty()) {
    for (const auto& piece : split(query, '&')) {
      const auto eq = piece.find('=');
      // Decoding and encoding again brings differently escaped spellings to one form. A bare
      // "uploads" has no "=", so it counts as a key with an empty value. Lowering applies to the
      // whole encoded key, escapes included: "/" is "%2f" in a key but "%2F" in a value.
      const std::string key = url_decode(piece.substr(0, eq));
      const std::string value = eq == std::string::npos ? "" : url_decode(piece.substr(eq + 1));
      params.emplace_back(lower(url_encode(key)), url_encode(value));
    }
  }
  const auto [param_list, param_text] = canonical(params);
  // The comparison covers order as well as presence, since param_list comes out of canonical()
  // sorted.
  if (param_list != auth["q-url-param-list"]) return "query parameters not all signed";

  // The signed headers must be present; host and every x-cos- header must be among them.
  std::vector<std::pair<std::string, std::string>> signed_headers;
  // Without the test for empty, split would give one empty name, which would then be reported as a
  // missing header.
  const auto header_list =
      auth["q-header-list"].empty() ? std::vector<std::string>{} : split(auth["q-header-list"], ';');
  for (const auto& name : header_list) {
    const auto it = headers.find(name);
    if (it == headers.end()) return "signed header " + name + " missing";
    signed_headers.emplace_back(lower(url_encode(name)), url_encode(trim(it->second)));
  }
  for (const auto& [name, value] : headers) {
    // A content-type that is sent must be signed too. Other headers, such as content-length, may
    // be left unsigned.
    const bool must_sign = name == "host" || name == "content-type" || name.rfind("x-cos-", 0) == 0;
    if (must_sign && std::find(header_list.begin(), header_list.end(), name) == header_list.end()) {
      return "header " + name + " not signed";
    }
  }
  const auto [header_names, header_text] = canonical(signed_headers);
  // "host;content-type" fails here even if both headers are present, because the sorted list is
  // "content-type;host".
  if (header_names != auth["q-header-list"]) return "header list not in canonical order";

  // The store signs the path as it decodes it from the request line: the object key itself.
  const std::string http_string =
      lower(method) + "\n" + url_decode(path) + "\n" + param_text + "\n" + header_text + "\n";
  const std::string string_to_sign = "sha1\n" + auth["q-sign-time"] + "\n" + sha1_of(http_string) + "\n";
  // The signing key is bound to the key time, so changing the window changes the key as well as
  // the string that is signed.
  const std::string sign_key = hmac_of(secret_key, auth["q-key-time"]);
  if (hmac_of(sign_key, string_to_sign) != auth["q-signature"]) return "signature does not match";
  return {};
}

}  // namespace corvane::testkit

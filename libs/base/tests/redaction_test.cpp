#include "base/redaction.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace corvane {
namespace {

const std::string kHex64 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string kJwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3In0.c2lnbmF0dXJlXzEyMw";
// An opaque refresh token as the identity provider issues them (32 random bytes, base64url).
const std::string kOpaque = "0lPZrco2p3sccp2H063Mq_gzWtU1_1CAy5knaiGXmFY";
// The object store's identifiers: a multipart upload's id and a request id (base64 of
// "65f5d4d2_646b1e09_344d_12e7b24").
const std::string kUploadId = "1585130821cbb7df1d11846c073ad648e8f33b087cec2381df437acdc833cf654b9ecc6361";
const std::string kCosRequestId = "NjVmNWQ0ZDJfNjQ2YjFlMDlfMzQ0ZF8xMmU3YjI0";
// A token in the form GitHub documents for personal access tokens.
const std::string kGitHubToken = "ghp_16C7e42F292c6912E7710c838347Ae178B4a";

// The cases of each rule of the table:
//   finds      the rule finds a secret here (personal data: see kMasks), and a support file
//              loses the line;
//   keeps      look-alikes that no rule touches: a support file keeps them byte for byte;
//   log_keeps  lines that name a secret without holding one: a log keeps them, a support file
//              does not.
struct RuleCases {
  std::vector<std::string> finds;
  std::vector<std::string> keeps;
  std::vector<std::string> log_keeps;
};

const std::map<std::string_view, RuleCases>& rule_cases() {
  static const std::map<std::string_view, RuleCases> cases = {
      {"secret-name",
       {{"AUTHORIZATION", "got REFRESH_TOKEN", "PRIVATE KEY", "SecretId=1", "bootstrap capability", "Cookie",
         "passwd", "xjwt=1", "xtoken=1", "x-corvane-device-assertion header dropped", "accessToken", "PWD: x",
         "\xE5\xAF\x86\xE7\xA0\x81\xEF\xBC\x9A"
         "x",
         // Chinese labels with a separator, whatever follows.
         "口令：x", "令牌: 已过期", "密钥：已轮换", "\"访问令牌\"：x", "凭证＝"},
        {"connected to helper", "the token expired", "token count 5", "bearer", "GET /cb?codex=1",
         "version 1.0.28 helper.log ok",
         // "Bearer" as the kind of a token; labels inside other words and prose.
         "token_type=Bearer expires_in=3600", "令牌桶容量 100", "凭证库：可用", "访问令牌为空",
         "验证码错误，请重试"},
        {"LLM capability initialization is slow", "password reset requested", "Authorization header missing",
         "refresh_token rotated", "stale cookie jar", "PWD: /srv/app", "刷新令牌：已过期"}}},
      {"named-value",
       {{"password=hunter2",
         "passwd=x",
         "pwd=x",
         "pass=x",
         "X-Api-Key: k",
         "api-key=k",
         "Ocp-Apim-Subscription-Key: k",
         "X-Store-Token: t",
         "X-Corvane-Llm-Key: k",
         "next=%2Fcb%3Ftoken%3Dabc",
         R"({"token":"abc"})",
         R"({"sessionToken": "abc"})",
         R"("code_verifier": "abc")",
         "{'refresh_token': 'r'}",
         "zt-session: abc",
         "enrol ott=abc",
         "q-sign-algorithm=sha1&q-ak=AKID&q-signature=00",
         "X-Amz-Signature=ab",
         "X-Amz-Credential=AKIA/x",
         R"(error="{\"token\":\"abc\"}")",
         "client_secret=x",
         "x-cos-security-token: t",
         "Cookie: sid=1",
         "Proxy-Authorization: Basic x",
         "password＝x"},
        {"bypass=1", "max_tokens=100", R"({"prompt_tokens": 12, "token_type": "Bearer"})", "token count: 5",
         "pass: 3 of 4", "compass=north", "signature: valid", "keyboard=us",
         "\xE5\xAF\x86\xE7\xA0\x81\xE9\x94\x99\xE8\xAF\xAF"},
        {}}},
      {"named-colon-value",
       {{"PWD: hunter2",
         "\xE5\xAF\x86\xE7\xA0\x81\xEF\xBC\x9A"
         "abc123",
         "\xE5\xAF\x86\xE7\xA0\x81: Pl4nted", "refresh token: 9f8e7d6c5b4a3f2e1d0c",
         "session token: 'c2Vzc2lvbi10b2tlbi12YWx1ZQ'"},
        {"refresh access token: connection refused", "token: expired",
         "POST http://h/api/v1/llm/device-assertion: Couldn't connect to server"},
        {}}},
      {"loose-name-value",
       {{"credentials=dXNlcjpwYXNzd29yZA==", "proxy credentials=YTpi", "credentials: YWxpY2U6czNjcjN0",
         "cached tokens=Pl4nted51AbCdEf", "refresh: Pl4nted52xYz", "refresh=Pl4nted53xYz",
         "grant.refresh = '" + kOpaque + "'", "X_REFRESH_TOKENS=abc123def", "sessionTokens: " + kOpaque},
        {"max_tokens=100", "tokens: 4096 of 8192", "refresh: connection refused", "auto refresh=true",
         "credentials=none", "next refresh=300s", "tokenizer=cl100k_base", "refreshed 2 tokens"},
        {}}},
      {"zh-label-value",
       {{"口令=Pl4nted01", "密钥＝k", "API密钥=k", "\"访问令牌\"=t", "刷新令牌 = r1", "私钥=x", "秘钥=x",
         "密匙=x", "凭据=x", "凭证=x", "授权码=x", "验证码=123456", "密码=x", "next%3D口令%3Dx"},
        {"令牌数=5", "密码长度=12"},
        {}}},
      {"zh-label-phrase",
       {{"密钥：k-Pl4nted02", "令牌: Pl4nted03", "访问令牌为 Pl4nted04", "刷新令牌是 r-Pl4nted05",
         "授权码 Q5rV3mZ9kLx7Tb2N", "验证码 4096", "令牌\u3000Pl4nted06", "口令为“hunter22”",
         "凭据为p@ss-w0rd", "{\"访问令牌\": \"Pl4nted07\"}"},
        {"令牌为 null", "令牌 expired", "口令是否正确", "凭证是 JWT 格式", "密钥 ID 已更新"},
        {}}},
      {"bearer-credential",
       {{"Bearer abcdefgh12", "sent BEARER abc.def.ghi", "Bearer dG9rZW4tdmFsdWU="},
        {"token_type=Bearer expires_in=3600"},
        {R"(Bearer realm="corp")"}}},
      {"basic-credentials",
       {{"Basic dXNlcjpwYXNz", "basic   YWxpY2U6czNjcjN0"},
        {"Basic authentication failed", "basic dXNlcg=="},
        {}}},
      {"url-credentials",
       {{"https://alice:s3cret@host/x", "ftp://u:@h/"},
        {"http://host:8080/a@b", "see https://host/p?x=a:b@c"},
        {}}},
      {"url-code",
       {{"GET /callback?code=abc", "https://x/cb#code=abc", "x&state=zz", "cb?state="},
        {"GET /cb?codex=1", "?coder=1", "error_code=5"},
        {}}},
      {"json-code",
       {{R"({"code":"Q5rV3mZ9kLx7Tb2Ns8YwPc"})", R"(\"code\": \"SplxlOBeZQQYbYS6WxSbIA\")"},
        {R"({"code":"AUTH_EXPIRED","message":"x"})", R"({"code": 404})", R"({"code":"short"})",
         R"({"code":"not a code but a sentence"})"},
        {}}},
      {"api-key",
       {{"sk-proj-AbCdEf0123456789xyz", "key=(sk-AbCdEf0123456789AbCd)"},
        {"desk-AbCdEf0123456789AbCd", "sk-1", "task-runner-0123456789abcdef"},
        {}}},
      {"vendor-token",
       {{"push with " + kGitHubToken + " failed",
         "gho_16C7e42F292c6912E7710c838347Ae178B4a",
         "ghu_16C7e42F292c6912E7710c838347Ae178B4a",
         "ghs_16C7e42F292c6912E7710c838347Ae178B4a",
         "ghr_16C7e42F292c6912E7710c838347Ae178B4a",
         "github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUV0123",
         "xoxb-1234567890-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx",
         "xoxp-1234567890-0987654321",
         "xoxa-2-1234567890-abcdef",
         "xapp-1-A0123456789-abcdefabcdef",
         "aws_access_key_id=AKIAIOSFODNN7EXAMPLE",
         "(ASIAIOSFODNN7EXAMPLE)",
         "SecretId AKIDz8krbsJ5yKBZQpn74WFkmLPx3EXAMPLE",
         "LTAI5tAbCdEfGhIjKlMn",
         "glpat-xxxxxxxxxxxxxxxxxxxx",
         "AIzaSyA-1234567890abcdefghijklmnopqrstu",
         "sk_live_4eC39HqLyjWDarjtT1zdp7dc",
         "rk_test_4eC39HqLyjWDarjtT1zdp7dc",
         "npm_0123456789abcdefghijABCDEFGHIJ012345",
         "pypi-AgEIcHlwaS5vcmcCJDAwMDAwMDAwLTAwMDAtMDAwMC0wMDAwLTAwMDAwMDAwMDAwMAACKlsz",
         "hf_abcdefghijklmnopqrstuvwxyzABCDEFGH"},
        {"ghp_short", "AKIA1234", "AKIAIOSFODNN7EXAMPLEXY", "thighs_000000000000000000000000000000", "xoxb-",
         "npm_install_log", "glpat-short"},
        {}}},
      {"ssh-key",
       {{"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl",
         "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC"},
        {"ssh-rsa key rejected", "ssh-ed25519 host key"},
        {}}},
      {"pem-armour",
       {{"-----BEGIN PRIVATE KEY-----", "-----BEGIN CERTIFICATE-----", "-----END RSA PRIVATE KEY-----"},
        {"----- section -----", "--begin"},
        {}}},
      {"local-capability", {{"local key CVLINK_abcdef"}, {"cv link"}, {}}},
      {"web-token",
       {{"GET /api/" + kJwt + "/x", "<" + kJwt + ">", "a;" + kJwt + ";", "token " + kJwt + ".",
         "unsigned eyJhbGciOiJub25lIn0.eyJzdWIiOiIxIn0.", "short eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.abc",
         "jwe eyJhbGciOiJkaXIiLCJlbmMiOiJBMjU2R0NNIn0..aXYxMjM0NTY3ODkw.Y2lwaGVydGV4dA.dGFnMTIzNDU2",
         // A header that ends the line: the rest of the token was wrapped onto the next lines.
         "wrapped eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.", R"(  "eyJhbGciOiJSUzI1NiIsInR5cCI6)"},
        {"www.example.com.", "eyJ1c2VyIjoiYSJ9.eyJ4IjoxfQ.", "eyeglasses.example.org.",
         "see eyJ1c2VyIjoiYSJ9", "survey eyeglasses"},
        {}}},
      {"compact-token",
       {{"value abcdefgh.ijklmnop.qrstuvwxyz0123456789ABCD",
         R"({"t":"abcdefgh.ijklmnop.qrstuvwxyz0123456789ABCD"})"},
        {"value abcdefgh.ijklmnop.qrstuvwxyz0123456789ABCD.extraaaaa",
         "value abcdefgh.ijklmno.qrstuvwxyz0123456789ABCDab", "abcdefgh.ijklmnop.qrstuvw"},
        {}}},
      {"bare-token",
       {{"a.b." + std::string(78, 'z')}, {"a.b." + std::string(70, 'z'), "a.b " + std::string(78, 'z')}, {}}},
      {"opaque-token",
       {{"offline grant => " + kOpaque, "rt|sW27Crz8yVsMzcZSOUEKlqQyL8ECzE9un5g5tVQQasA|",
         "renew_handle(0J1ciZC1_zt8fi2BsoF3R7vHwVK22IcZEEFgpE0Zks4)",
         "GET /session/_Wo2nDbdTZSMR7MDBpufhGqEAFsAseFKJgMVi16wI6I/state"},
        {"saved Corvane-Zuro-Diagnostics-20260101-120000-123-abcd1234.zip",
         "ConnectionFailureClassifierV2HandlerFactory ready", "class {4D36E972-E325-11CE-BFC1-08002BE10318}",
         "request 9f86d081-884c-7d65-9a2f-eaa0c55ad015", "digest: " + kOpaque,
         "x86_64-w64-mingw32 WindowsPowerShell_v1.0_x64Release", "x-cos-request-id: " + kCosRequestId,
         "x-cos-trace-id=" + kCosRequestId, R"("request_id": ")" + kCosRequestId + R"(")"},
        {}}},
      {"hex-capability",
       {{kHex64 + kHex64.substr(0, 32), "cap " + kHex64, R"({"bootstrap": ")" + kHex64 + R"("})"},
        {"sha256=" + kHex64, R"("manifest_hash": ")" + kHex64 + R"(")", "plaintext_hash_hex: " + kHex64,
         kHex64.substr(1), kHex64 + "g",
         // The object store's identifiers and an encrypted upload's object key.
         "UploadId=" + kUploadId, "<UploadId>" + kUploadId + "</UploadId>",
         "?partNumber=1&uploadId=" + kUploadId, R"("upload_id": ")" + kUploadId + R"(")",
         "PUT /uploads/2026/05/" + kHex64 + ".enc", "key=uploads/2026/05/" + kHex64 + ".manifest.json"},
        {}}},
      {"email-address",
       {{"mail alice.smith+x@corp.example.com now", "login_hint=zhang.san%40corp.example"},
        {"user@host", "version 1.2@3", "100%40"},
        {}}},
      {"profile-account",
       {{R"(C:\Users\alice\AppData)", "/home/alice/.config", R"(\\fileserver\profiles$\alice\AppData)",
         R"(\\?\UNC\fs\UserHomes\bob\x)", R"(\\fs\c$\Users\carol\x)",
         R"(C:\Documents and Settings\alice\Local Settings)"},
        {R"(C:\Users\Public\x)", "GET /api/users/42/profile", "https://x.example/home/alice",
         R"(\\fileserver\share\reports\q1.xlsx)", R"(\\.\pipe\corvane-helper)",
         R"(\\?\C:\Program Files\Corvane)", R"(C:\Documents and Settings\All Users\x)"},
        {}}},
      {"account-variable",
       {{"USERNAME=alice", R"("UserName": "alice")", "username: alice", R"(env \"USERNAME\":\"alice\")"},
        {"USERNAME=SYSTEM", "username=%USERNAME%", "usernames are case-insensitive", "USERNAME=DESKTOP-1$",
         "ASKUSERNAME=1x"},
        {}}},
  };
  return cases;
}

TEST(RedactionRules, EveryRuleHasItsCases) {
  std::set<std::string_view> named;
  for (const auto& rule : redaction_rules()) {
    named.insert(rule.name);
    EXPECT_TRUE(rule_cases().contains(rule.name)) << rule.name << " has no cases";
  }
  for (const auto& [name, cases] : rule_cases()) {
    EXPECT_TRUE(named.contains(name)) << name << " is not a rule of the table";
    EXPECT_FALSE(cases.finds.empty()) << name;
  }
}

TEST(RedactionRules, EachRuleFindsItsCasesAndLeavesLookAlikes) {
  for (const auto& rule : redaction_rules()) {
    const RuleCases& cases = rule_cases().at(rule.name);
    for (const std::string& text : cases.finds) {
      EXPECT_TRUE(redaction_rule_finds(rule.name, text)) << rule.name << ": " << text;
      if (rule.kind == RedactionRuleKind::personal_data) continue;
      EXPECT_EQ(redact_sensitive_line(text), kRedactedLine) << rule.name << ": " << text;
      EXPECT_EQ(holds_secret_value(text), rule.kind == RedactionRuleKind::secret_value)
          << rule.name << ": " << text;
    }
    for (const std::string& text : cases.keeps) {
      EXPECT_FALSE(redaction_rule_finds(rule.name, text)) << rule.name << ": " << text;
      const std::string_view line = text;
      EXPECT_EQ(redact_support_file_lines(std::span(&line, 1)), std::vector<std::string>{text})
          << rule.name << ": " << text;
    }
    for (const std::string& text : cases.log_keeps) {
      EXPECT_FALSE(holds_secret_value(text)) << rule.name << ": " << text;
      EXPECT_TRUE(holds_secret(text)) << rule.name << ": " << text;
    }
  }
}

TEST(RedactionRules, PersonalDataIsMaskedAndTheRestStaysReadable) {
  const std::pair<std::string_view, std::string_view> masks[] = {
      {"mail alice.smith+x@corp.example.com now", "mail [email] now"},
      {"from a@b.io, to c@d.cn", "from [email], to [email]"},
      {R"(open C:\Users\alice\AppData\Roaming\ai.corvane.vpn\desktop.log)",
       R"(open C:\Users\[user]\AppData\Roaming\ai.corvane.vpn\desktop.log)"},
      {"c:/users/Bob Smith/Downloads/x.zip", "c:/users/[user]/Downloads/x.zip"},
      {R"("path": "C:\\Users\\alice\\Downloads")", R"("path": "C:\\Users\\[user]\\Downloads")"},
      {R"(open C:\Users\alice failed)", R"(open C:\Users\[user] failed)"},
      {"HOME=/home/alice/.config", "HOME=/home/[user]/.config"},
      {R"(C:\Users\Public\Desktop)", R"(C:\Users\Public\Desktop)"},
      // Roaming profiles and redirected folders on a file server.
      {R"(load \\fileserver\profiles$\alice.V6\AppData\Roaming\ai.corvane.vpn)",
       R"(load \\fileserver\profiles$\[user]\AppData\Roaming\ai.corvane.vpn)"},
      {R"("USERPROFILE": "\\\\fs\\home$\\alice")", R"("USERPROFILE": "\\\\fs\\home$\\[user]")"},
      // Older profile folders, the account's variable, a percent-encoded address.
      {R"(C:\Documents and Settings\alice\Application Data\x)",
       R"(C:\Documents and Settings\[user]\Application Data\x)"},
      {R"("C:\\Documents and Settings\\Zhang San\\x")", R"("C:\\Documents and Settings\\[user]\\x")"},
      {"USERNAME=alice COMPUTERNAME=DESKTOP-1", "USERNAME=[user] COMPUTERNAME=DESKTOP-1"},
      {R"({"USERNAME": "zhang.san", "USERDOMAIN": "CORP"})",
       R"({"USERNAME": "[user]", "USERDOMAIN": "CORP"})"},
      {"GET /authorize?login_hint=zhang.san%40corp.example&prompt=login",
       "GET /authorize?login_hint=[email]&prompt=login"},
  };
  for (const auto& [text, masked] : masks) {
    EXPECT_EQ(mask_personal_data(text), masked) << text;
    const std::string_view line = text;
    EXPECT_EQ(redact_support_file_lines(std::span(&line, 1)).at(0), masked) << text;
    EXPECT_FALSE(holds_secret(text)) << text;
  }
}

std::vector<std::string> redact_lines(const std::vector<std::string_view>& lines) {
  return redact_support_file_lines(lines);
}

TEST(RedactionRules, PemBlocksGoWholeLineByLine) {
  const std::string R(kRedactedLine);
  // A whole block, its headers and blank line included; the lines around it stay.
  EXPECT_EQ(redact_lines({"before", "-----BEGIN RSA PRIVATE KEY-----", "Proc-Type: 4,ENCRYPTED", "",
                          "MIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0tRgeLezV6ffAt0gun",
                          "VTLw7onLRnrq0/IzW7yWR7QkrmBL7jTKEn5u+qKhbwKfBstIs+bMY2Zkp18gnTxK",
                          "KgY=", "-----END RSA PRIVATE KEY-----", "after"}),
            (std::vector<std::string>{"before", R, R, "", R, R, R, R, "after"}));
  // A block cut off at its end (the log's tail was cut): it ends at the first line that cannot
  // belong to it.
  EXPECT_EQ(redact_lines({"-----BEGIN PRIVATE KEY-----", "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC",
                          "2026-01-01T00:00:00Z INFO next event"}),
            (std::vector<std::string>{R, R, "2026-01-01T00:00:00Z INFO next event"}));
  // A block whose start was cut off: the base64 lines right above its end go with it.
  EXPECT_EQ(redact_lines({"kept line", "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC", "BKcwggSjAgEAAoIBAQC7",
                          "-----END PRIVATE KEY-----", "after"}),
            (std::vector<std::string>{"kept line", R, R, R, "after"}));
  // A block inside a JSON document, one array element per line.
  EXPECT_EQ(redact_lines({R"(  "details": [)", R"(    "-----BEGIN PRIVATE KEY-----",)",
                          R"(    "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC",)", R"(    "-----END PRIVATE KEY-----",)",
                          R"(    "route ok")"}),
            (std::vector<std::string>{R"(  "details": [)", R, R, R, R"(    "route ok")"}));
  // A block written on one line (an escaped text) is one line.
  EXPECT_EQ(redact_lines({R"(key "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----")", "after"}),
            (std::vector<std::string>{R, "after"}));
}

TEST(RedactionRules, PemBlocksInLogLinesGoWholeWithTheirPrefixes) {
  const std::string R(kRedactedLine);
  // One event per line of a child's output: every line carries the log's time, level and target.
  const auto logged = [](int n, std::string_view text) {
    return "2026-01-01T08:00:00.00000" + std::to_string(n) +
           "Z  INFO corvane_vpn_helper::supervisor: tunnel: " + std::string(text);
  };
  const std::string lines[] = {
      logged(1, "-----BEGIN PRIVATE KEY-----"),
      logged(2, "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7"),
      logged(3, "KgY="),
      logged(4, "-----END PRIVATE KEY-----"),
      logged(5, "started"),
      logged(6, "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7"),
      logged(7, "-----END PRIVATE KEY-----"),
  };
  EXPECT_EQ(redact_lines({lines[0], lines[1], lines[2], lines[3], lines[4]}),
            (std::vector<std::string>{R, R, R, R, lines[4]}));
  // A short last word that is not padding ends a block cut off before its END line.
  EXPECT_EQ(redact_lines({lines[0], lines[1], lines[4], "2026-01-01T08:00:00.000008Z  INFO x: ok"}),
            (std::vector<std::string>{R, R, lines[4], "2026-01-01T08:00:00.000008Z  INFO x: ok"}));
  // The start cut off: the body lines above the END line go, any length right above it.
  EXPECT_EQ(redact_lines({lines[4], lines[5], logged(8, "KgY"), lines[6]}),
            (std::vector<std::string>{lines[4], R, R, R}));
  // A line of another prefix does not belong to the block.
  EXPECT_EQ(redact_lines({lines[0], "helper ready MIIEvQIBADANBgkqhkiG9w0BAQEFAASC", lines[3]}),
            (std::vector<std::string>{R, "helper ready MIIEvQIBADANBgkqhkiG9w0BAQEFAASC", R}));
}

TEST(RedactionRules, WrappedTokensGoWithTheLineThatBeganThem) {
  const std::string R(kRedactedLine);
  const std::string V(kRedactedValue);
  const std::string header = "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9";
  const std::string payload = "eyJzdWIiOiJ1c2VyLTEiLCJleHAiOjE3Njc5NjAwMDB9";
  const std::string signature = "c2lnbmF0dXJlXzEyMzQ1Njc4OTA";
  const auto logged = [](std::string_view text) {
    return "2026-01-01T08:00:00.000001Z  INFO cvcli::auth: " + std::string(text);
  };
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // Cut at its dots, behind a label.
      {{"id_token=" + header + ".", payload + ".", signature, "next event"},
       {"id_token=" + V, R, R, "next event"}},
      // Cut at its dots, without a label: the header alone gives it away.
      {{header + ".", payload + ".", signature}, {V, R, R}},
      // Cut at a column; a short last piece ends it.
      {{"Authorization: Bearer " + header + "." + payload.substr(0, 10), payload.substr(10) + "." + signature,
        "XzEy", "done."},
       {"Authorization: " + V, R, R, "done."}},
      // Inside a JSON document.
      {{R"(  "id_token": ")" + header + ".", "    " + payload + ".", "    " + signature + R"(",)",
        R"(  "ok": true)"},
       {R"(  "id_token": ")" + V, R, R, R"(  "ok": true)"}},
      // In a log whose every line carries its prefix.
      {{logged("id_token=" + header + "."), logged(payload + "."), logged(signature), logged("connected")},
       {logged("id_token=" + V), R, R, logged("connected")}},
      // Look-alikes: a secret that ends in a short word, a kept line that ends in a long one, a
      // line of other words, a word of a message after a whole token.
      {{"password=hunter2", "ok1"}, {"password=" + V, "ok1"}},
      {{"build abcdefgh.ijklmnop1234", "qrstuv1x"}, {"build abcdefgh.ijklmnop1234", "qrstuv1x"}},
      {{"id_token=" + header + ".", "and then ijklmnopqrstuvwxyz.abc"},
       {"id_token=" + V, "and then ijklmnopqrstuvwxyz.abc"}},
      {{"Bearer " + header + "." + payload + "." + signature, "Connected"}, {V, "Connected"}},
      // A secret replaced in the middle of a line leaves nothing open.
      {{"id_token=" + header + ". status=401", "XzEy"}, {"id_token=" + V + " status=401", "XzEy"}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string_view> lines(c.lines.begin(), c.lines.end());
    EXPECT_EQ(redact_lines(lines), c.expected) << c.lines.front();
  }
}

// A support file keeps what a support engineer reads around a secret (status, timing, the
// object store's identifiers); only the value goes. Where no rule can tell where the value ends,
// or a name is left that announced nothing a rule found, the line still goes as a whole.
TEST(RedactionRules, SupportFilesReplaceTheSecretAndKeepTheLine) {
  const std::string R(kRedactedLine);
  const std::string V(kRedactedValue);
  const std::string log = "2026-01-01T08:00:01.250Z  WARN corvane_vpn_client::oauth: ";
  const std::pair<std::string, std::string> cases[] = {
      // Chinese labels with each separator.
      {log + "口令=Pl4nted01 status=401 elapsed_ms=15", log + "口令=" + V + " status=401 elapsed_ms=15"},
      {"密钥：k-Pl4nted02，请妥善保管", "密钥：" + V + "，请妥善保管"},
      {"令牌: Pl4nted03 已写入", "令牌: " + V + " 已写入"},
      {"访问令牌为 Pl4nted04AbCdEf", "访问令牌为 " + V},
      {"刷新令牌是 r-Pl4nted05 (expires_in=3600)", "刷新令牌是 " + V + " (expires_in=3600)"},
      {"API 密钥＝Pl4nted06", "API 密钥＝" + V},
      {"私钥 = Pl4nted07", "私钥 = " + V},
      {"秘钥=Pl4nted08&密匙=Pl4nted09", "秘钥=" + V + "&密匙=" + V},
      {"凭据: Pl4nted10; 凭证：c-Pl4nted11", "凭据: " + V + "; 凭证：" + V},
      {"授权码=Pl4nted12 已过期", "授权码=" + V + " 已过期"},
      {"验证码 4096，5 分钟内有效", "验证码 " + V + "，5 分钟内有效"},
      {"令牌\u3000Pl4nted13", "令牌\u3000" + V},
      {"动态口令为“hunter22”", "动态口令为“" + V + "”"},
      {R"({"访问令牌": "Pl4nted14", "状态": 200})", R"({"访问令牌": ")" + V + R"(", "状态": 200})"},
      {"数据库密码：Pl4nted15", "数据库密码：" + V},
      {"PWD: hunter2 (from env)", "PWD: " + V + " (from env)"},
      {"cached tokens=Pl4nted51AbCdEf", "cached tokens=" + V},
      // After "=" any value goes; after ":" one that does not read like a secret takes the line.
      {"密码=中文口令", "密码=" + V},
      {"口令：hunter", R},
      // Tokens of well-known issuers.
      {"git push with " + kGitHubToken + " failed: 403", "git push with " + V + " failed: 403"},
      {"aws_access_key_id AKIAIOSFODNN7EXAMPLE region=ap-guangzhou",
       "aws_access_key_id " + V + " region=ap-guangzhou"},
      {"slack xoxb-1234567890-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx sent 200", "slack " + V + " sent 200"},
      {"clone https://gitlab.corp.example/x.git glpat-xxxxxxxxxxxxxxxxxxxx ok",
       "clone https://gitlab.corp.example/x.git " + V + " ok"},
      // Accounts and addresses.
      {"USERNAME=alice USERDOMAIN=CORP", "USERNAME=[user] USERDOMAIN=CORP"},
      {R"(open C:\Documents and Settings\alice\Application Data\x.log failed)",
       R"(open C:\Documents and Settings\[user]\Application Data\x.log failed)"},
      {"GET /authorize?login_hint=zhang.san%40corp.example&prompt=login 302",
       "GET /authorize?login_hint=[email]&prompt=login 302"},
      // Status, timing and context stay around the secret.
      {log + "refresh failed status=400 elapsed_ms=87 refresh_token=" + kOpaque + " error=invalid_grant",
       log + "refresh failed status=400 elapsed_ms=87 refresh_token=" + V + " error=invalid_grant"},
      {"GET https://app.corp.example/cb?code=Pl4nted16&state=Pl4nted17 HTTP/1.1 302 12ms",
       "GET https://app.corp.example/cb?code=" + V + "&state=" + V + " HTTP/1.1 302 12ms"},
      {"request Authorization: Bearer " + kJwt + " status=401",
       "request Authorization: " + V + " status=401"},
      {"upstream replied to Basic c3ZjOlBsNG50ZWQxNw== with 407", "upstream replied to " + V + " with 407"},
      {"Cookie: sid=Pl4nted18; theme=dark", "Cookie: " + V},
      {"proxy https://svc:Pl4nted19@proxy.corp.example:3128/ connect 200",
       "proxy https://" + V + "@proxy.corp.example:3128/ connect 200"},
      {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl ops@host",
       "ssh-ed25519 " + V + " ops@host"},
      {"handed " + kHex64 + " to the bridge in 3 ms", "handed " + V + " to the bridge in 3 ms"},
      // A value ends where the next item of a list starts, not at every "," ";" or "&" in it.
      {"db Server=db1;Password=p;ss;User Id=sa timeout=30",
       "db Server=db1;Password=" + V + ";User Id=sa timeout=30"},
      {"POST /login?user=a&password=p&ss&next=%2F 302", "POST /login?user=a&password=" + V + "&next=%2F 302"},
      {"smtp pass=hunter,2, retrying", "smtp pass=" + V + ", retrying"},
      // Framed as JSON strings: quotes, escapes and commas stay.
      {R"(    "upstream replied 401 to password=Pl4nted20",)",
       R"(    "upstream replied 401 to password=)" + V + R"(",)"},
      {R"(    "{\"token\":\"Pl4nted21\",\"expires_in\":3600}",)",
       R"(    "{\"token\":\")" + V + R"(\",\"expires_in\":3600}",)"},
      {R"(    "error=\"X-Api-Key: Pl4nted22\" status=403",)",
       R"(    "error=\"X-Api-Key: )" + V + R"(\" status=403",)"},
      {R"(  "detail": "Cookie: sid=Pl4nted23; x=1",)", R"(  "detail": "Cookie: )" + V + R"(",)"},
      // The object store's identifiers and a token's kind are no secrets.
      {log + "complete UploadId=" + kUploadId + " status=200 elapsed_ms=812", ""},
      {"x-cos-request-id: " + kCosRequestId, ""},
      {"PUT https://b-1250000000.cos.ap-guangzhou.myqcloud.com/uploads/2026/05/" + kHex64 +
           ".enc?partNumber=1&uploadId=" + kUploadId + " 200",
       ""},
      {"token_type=Bearer expires_in=3600", ""},
      // Lines that still go whole: a name left over, a name without a value, a value whose end
      // is not looked for, a PEM armour line.
      {"capability cvlink_ABCDEF", R},
      {"refresh_token rotated", R},
      {R"("cookie": {"sid": "Pl4nted24"})", R},
      {"key -----BEGIN PRIVATE KEY-----", R},
  };
  for (const auto& [line, expected] : cases) {
    const std::string_view view = line;
    const std::string once = redact_support_file_lines(std::span(&view, 1)).at(0);
    EXPECT_EQ(once, expected.empty() ? line : expected) << line;
    // Redacting again changes nothing (the failure history is redacted when written and again
    // in the bundle).
    const std::string_view again = once;
    EXPECT_EQ(redact_support_file_lines(std::span(&again, 1)).at(0), once) << line;
  }
}

TEST(Redaction, PanicPayload) {
  EXPECT_EQ(redact_panic_payload("request failed: Authorization: Bearer x"), kRedactedPanicPayload);
  EXPECT_EQ(redact_panic_payload("GET https://h/cb?code=1"), kRedactedPanicPayload);
  // Control characters (C0, DEL and C1) become blanks before the test.
  EXPECT_EQ(redact_panic_payload("line1\nline2\t\x7f\xC2\x85"
                                 "end"),
            "line1 line2   end");
  EXPECT_EQ(redact_panic_payload("pass\nword"), "pass word");

  const std::string long_text(600, 'x');
  EXPECT_EQ(redact_panic_payload(long_text), std::string(500, 'x'));
  std::string chinese;
  for (int i = 0; i < 600; ++i) chinese += "错";
  const auto cut = redact_panic_payload(chinese);
  EXPECT_EQ(cut.size(), 500u * 3);  // 500 characters, never a split sequence
  EXPECT_EQ(redact_panic_payload("bad \xFF byte"), "bad \xEF\xBF\xBD byte");
}

TEST(Redaction, LetterCaseAndInvalidBytes) {
  // Only A-Z are folded: a non-ASCII look-alike does not match, and no byte is changed.
  EXPECT_EQ(ascii_lowercase("ÄB"), "Äb");
  // Bytes that are not UTF-8 hide nothing.
  EXPECT_TRUE(holds_secret_value("\xFF\xFEpassword=x\xC3"));
  EXPECT_TRUE(holds_secret_value("\xFF " + kJwt));
}

}  // namespace
}  // namespace corvane

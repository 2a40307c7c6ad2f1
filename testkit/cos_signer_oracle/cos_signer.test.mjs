// The upload client's COS signatures against the object store's own signer: getAuth of
// cos-nodejs-sdk-v5 (COS.getAuthorization), given the same key, query, headers and key time,
// must produce the same authorization value for every case. COS_SIGN_CASES (set by ctest) is
// the program that prints the client's signed requests.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";

import COS from "cos-nodejs-sdk-v5";

const signCases = process.env.COS_SIGN_CASES;
const secretId = "AKIDoracleSecretId";
const secretKey = "oracle-secret-key";
const now = 1767225600;

const punctuation = [..."!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~"];
const keys = [
  "uploads/2026/input.pdf",
  "docs/a b.pdf",
  "a+b.pdf",
  "报告 2026/scan (1)!.pdf",
  "emoji/😀.bin",
  "",
  "//",
  "/leading",
  "trailing/",
  "percent%41 and %zz",
  ...punctuation.map((p) => `k${p}x/${p}`),
];

// The request forms of one upload: initiate, part, complete, store manifest, stamp metadata.
function formsFor(key) {
  const plainKey = [...key].every((c) => c >= " " && c <= "~");
  const metadata = [
    ["x-cos-copy-source", "/corvane-1250000000" + encodePathLikeTheClient(key)],
    ["x-cos-metadata-directive", "Replaced"],
    ["x-cos-meta-corvane-version", "1"],
    ["x-cos-meta-corvane-manifest-key", plainKey ? key + ".manifest.json" : "encoded"],
  ];
  return [
    { method: "POST", query: [["uploads", ""]], content_type: null, content_length: 0, headers: [] },
    {
      method: "PUT",
      query: [["partNumber", "3"], ["uploadId", "1767225600a1b2+/=c!*'()"]],
      content_type: "application/octet-stream",
      content_length: 8388624,
      headers: [],
    },
    { method: "POST", query: [["uploadId", "id with space"]], content_type: "application/xml", content_length: 120, headers: [] },
    { method: "PUT", query: [], content_type: "application/json", content_length: 2048, headers: [] },
    { method: "PUT", query: [], content_type: null, content_length: 0, headers: metadata },
  ];
}

// Only the value's form matters to the signature check; the client writes its own.
function encodePathLikeTheClient(key) {
  return "/" + key.split("/").map((piece) => encodeURIComponent(piece)).join("/");
}

test("every signature equals the store's own signer", () => {
  const cases = [];
  for (const key of keys) {
    for (const token of [null, "session-token+/="]) {
      for (const form of formsFor(key)) cases.push({ ...form, key, now, session_token: token });
    }
  }
  const output = execFileSync(signCases, { input: JSON.stringify(cases), maxBuffer: 64 << 20 });
  const results = JSON.parse(output.toString("utf8"));
  assert.equal(results.length, cases.length);
  let compared = 0;
  results.forEach((result, i) => {
    const c = cases[i];
    const label = `${c.method} ${JSON.stringify(c.key)} ${JSON.stringify(c.query)}`;
    assert.ok(!result.error, `${label}: ${result.error}`);
    const headers = Object.fromEntries(result.headers);
    const authorization = headers.authorization;
    delete headers.authorization;
    const keyTime = /q-key-time=([^&]*)/.exec(authorization)[1];
    assert.equal(keyTime, `${now};${now + 600}`, label);
    const expected = COS.getAuthorization({
      SecretId: secretId,
      SecretKey: secretKey,
      Method: c.method,
      // The store's own client signs the path "/" followed by the key as it is.
      Pathname: "/" + c.key,
      Query: Object.fromEntries(c.query),
      Headers: headers,
      KeyTime: keyTime,
    });
    assert.equal(authorization, expected, label);
    // The request line carries the key percent-encoded, one piece per "/".
    const afterHost = result.url.slice(result.url.indexOf("/", "https://".length));
    const path = afterHost.split("?")[0];
    assert.equal(decodeURIComponent(path), "/" + c.key, label);
    compared += 1;
  });
  assert.equal(compared, keys.length * 10);
});

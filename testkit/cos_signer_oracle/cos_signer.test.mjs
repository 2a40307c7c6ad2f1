// The upload client's COS requests against the object store's own SDK (cos-nodejs-sdk-v5):
// getAuth (COS.getAuthorization), given the same key, query, headers and key time, must produce
// the same authorization value for every case; the metadata request's copy source must be what
// the SDK's own copy-source parser reads as the same object and what the SDK itself names as the
// object's location; and the SDK's own copy of an object onto itself with replaced metadata must
// send the same x-cos- headers. COS_SIGN_CASES (set by ctest) is the program that prints the
// client's signed requests.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import http from "node:http";

import COS from "cos-nodejs-sdk-v5";
import sdkUtil from "cos-nodejs-sdk-v5/sdk/util.js";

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
  // HTTP drops blanks at the ends of a header value: the manifest-key metadata must keep them.
  " lead.pdf",
  "\tlead.pdf",
  ...punctuation.map((p) => `k${p}x/${p}`),
];

const bucket = "corvane-1250000000";
const region = "ap-guangzhou";

// The request forms of one upload: initiate, part, complete, store manifest, stamp metadata (the
// last with the headers the client builds itself).
function formsFor(key) {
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
    { method: "PUT", query: [], content_type: null, content_length: 0, headers: [], stamp: true },
  ];
}

function clientRequests(cases) {
  const output = execFileSync(signCases, { input: JSON.stringify(cases), maxBuffer: 64 << 20 });
  const results = JSON.parse(output.toString("utf8"));
  assert.equal(results.length, cases.length);
  return results;
}

// The client's metadata request for each key; an object needs a name, so the empty key (which
// the store and its SDK refuse to copy) is left out.
function stampRequests() {
  const named = keys.filter((key) => key !== "");
  const results = clientRequests(named.map((key) => ({ ...formsFor(key)[4], key, now, session_token: null })));
  return results.map((result, i) => {
    assert.ok(!result.error, `${named[i]}: ${result.error}`);
    return { key: named[i], url: result.url, headers: Object.fromEntries(result.headers) };
  });
}

test("every signature equals the store's own signer", () => {
  const cases = [];
  for (const key of keys) {
    for (const token of [null, "session-token+/="]) {
      for (const form of formsFor(key)) cases.push({ ...form, key, now, session_token: token });
    }
  }
  const results = clientRequests(cases);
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

test("the copy source names the object itself in the store's own form", () => {
  // Keys are taken as they are, like the client does (the SDK would drop a leading "/").
  const cos = new COS({ SecretId: secretId, SecretKey: secretKey, UseRawKey: true });
  const parseSource = (source) => sdkUtil.getSourceParams.call(cos, source);
  // The path form "/<bucket>/<key>" is not a copy source for the store's SDK.
  assert.equal(parseSource(`/${bucket}/uploads/input.pdf`), null);
  for (const { key, headers } of stampRequests()) {
    const source = headers["x-cos-copy-source"];
    const parsed = parseSource(source);
    assert.ok(parsed, `${JSON.stringify(key)}: ${source}`);
    assert.equal(parsed.Bucket, bucket, source);
    assert.equal(parsed.Region, region, source);
    // The SDK decodes the source key this way before it asks for rights on it.
    assert.equal(decodeURIComponent(parsed.Key), key, source);
    // The SDK's own name of the object's location, without the scheme.
    const location = cos.getObjectUrl({ Bucket: bucket, Region: region, Key: key, Sign: false });
    assert.equal("https://" + source, location, JSON.stringify(key));
    assert.equal(headers["x-cos-metadata-directive"], "Replaced");
    // Every manifest-key value reads back as its key with a plain URL decoder.
    assert.equal(decodeURIComponent(headers["x-cos-meta-corvane-manifest-key"]), key + ".manifest.json");
  }
});

test("the SDK's own copy onto itself sends the same store headers", async () => {
  const captured = [];
  const server = http.createServer((request, response) => {
    captured.push({ url: request.url, headers: request.headers });
    request.resume();
    request.on("end", () => {
      response.writeHead(200, { "Content-Type": "application/xml" });
      response.end("<CopyObjectResult><ETag>\"x\"</ETag></CopyObjectResult>");
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  try {
    const cos = new COS({
      SecretId: secretId,
      SecretKey: secretKey,
      Domain: `127.0.0.1:${server.address().port}`,
      Protocol: "http:",
      UseRawKey: true,
    });
    for (const { key, url, headers } of stampRequests()) {
      const storeHeaders = (all) =>
        Object.fromEntries(Object.entries(all).filter(([name]) => name.startsWith("x-cos-")));
      const sent = storeHeaders(headers);
      const metadata = Object.fromEntries(Object.entries(sent).filter(([name]) => name.startsWith("x-cos-meta-")));
      await cos.putObjectCopy({
        Bucket: bucket,
        Region: region,
        Key: key,
        CopySource: sent["x-cos-copy-source"],
        MetadataDirective: "Replaced",
        Headers: metadata,
      });
      const sdk = captured.pop();
      assert.ok(sdk, JSON.stringify(key));
      assert.deepEqual(storeHeaders(sdk.headers), sent, JSON.stringify(key));
      // Both name the same object on the request line (each in its own encoding).
      const clientPath = url.slice(url.indexOf("/", "https://".length)).split("?")[0];
      assert.equal(decodeURIComponent(sdk.url.split("?")[0]), decodeURIComponent(clientPath), JSON.stringify(key));
    }
  } finally {
    server.close();
  }
});

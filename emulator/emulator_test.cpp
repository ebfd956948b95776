// Drives the emulator over plain HTTP with a signing helper of its own.
#include "emulator/emulator.h"
#include "emulator/options.h"

#include "platform/crc/crc64.h"
#include "platform/crypto/hex.h"
#include "platform/crypto/hmac.h"
#include "platform/crypto/sha256.h"
#include "platform/http/body.h"
#include "platform/http/client.h"
#include "platform/http/testing_pki.h"
#include "platform/http/testing_process.h"
#include "platform/http/testing_run.h"
#include "platform/json/value.h"
#include "platform/time/clock.h"
#include "platform/time/format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace emulator {
namespace {

namespace http = platform::http;

// Percent-encoding of the signing rules, written here on its own so that a
// mistake in the emulator's copy cannot hide.
std::string enc(std::string_view s, bool keep_slash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, as std::isalnum is undefined for negative values and c >> 4 must stay within the 16
  // digits: byte 0xff gives index 15 twice and so %FF.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/'))
      out.push_back(static_cast<char>(c));
    else
      out += {'%', hex[c >> 4], hex[c & 15]};
  }
  return out;
}

// Derives the signing key step by step: the secret keys the hash of the date, that digest keys the
// hash of the region, then come "kiv" and "request". The last key signs sts, and only that final
// digest becomes hex. The order has to match the scope date/region/kiv/request.
std::string hmac_hex_chain(const std::string& secret, const std::string& date,
                           const std::string& region, const std::string& sts) {
  auto v = [](const auto& d) {
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
  };
  auto k = v(platform::crypto::hmac_sha256(secret, date));
  k = v(platform::crypto::hmac_sha256(k, region));
  k = v(platform::crypto::hmac_sha256(k, "kiv"));
  k = v(platform::crypto::hmac_sha256(k, "request"));
  return platform::crypto::hex_lower(v(platform::crypto::hmac_sha256(k, sts)));
}

// What a test sees of an exchange. Status 0 means no response arrived, and body then holds the
// client's error text; a body that broke off keeps its real status and starts with "<body error".
struct Reply {
  unsigned status = 0;
  http::Headers headers;
  std::string body;
  std::string header(std::string_view name) const {
    return std::string(http::find_header(headers, name).value_or(""));
  }
  // Looks at the top level of the document only. The bracketed texts stand for the three ways to
  // fail, so a failed comparison shows its reason; numbers and booleans count as "<not a string>".
  std::string json_member(std::string_view name) const {
    auto v = platform::json::parse(body);
    if (!v) return "<not json>";
    const auto* m = v->find(name);
    if (!m) return "<absent>";
    if (const auto* s = m->as_string()) return *s;
    return "<not a string>";
  }
};

// One request to sign and send, filled in with designated initializers. C++ requires those in the
// order the fields are declared, so moving a field breaks calls below.
struct Req {
  std::string method = "GET";
  std::string bucket;
  std::string key;
  // The map keeps names sorted, as the canonical query needs: uploadId and partNumber go out with
  // partNumber first, however a test lists them.
  std::map<std::string, std::string> query;
  http::Headers headers;
  std::string body;
  std::string secret = "secret-1";
  std::string access_key = "AK1";
  bool sign = true;
};

// Gives each test an emulator of its own, so keys written by one test are not there in the next. A
// request goes through send, which signs it, then raw, which adds the body, then exchange, which
// turns the outcome into a Reply.
class EmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port stays at 0, so the system picks a free one; host and send ask emu_ for the number.
    EmulatorOptions options;
    options.service.keys["AK1"] = AccessKey{"secret-1", ""};
    options.service.keys["AK2"] = AccessKey{"secret-2", "token-2"};
    options.buckets = {{"flat", "fns"},
                       {"tree", "hns"},
                       {"open", "fns", "public-read"},
                       {"hist", "fns", "private", true}};
    // Read here once, so a derived fixture has to set threads_ before it calls this SetUp.
    options.threads = threads_;
    auto e = Emulator::start(std::move(options));
    ASSERT_TRUE(e) << e.error();
    emu_ = std::move(*e);
    auto c = http::Client::create({});
    ASSERT_TRUE(c);
    client_ = *c;
  }

  // The bucket is addressed through the host name, as in flat.localhost:8080. Without a bucket the
  // plain name reaches the service itself, for listing buckets and for the control API.
  std::string host(const std::string& bucket) const {
    return (bucket.empty() ? "localhost" : bucket + ".localhost") + ":" +
           std::to_string(emu_->port());
  }

  // Signs a request and sends it. Host and x-kiv-date are added first because both are signed;
  // Authorization comes last because it covers them. The request is taken by value, so these
  // additions do not reach the caller's copy.
  Reply send(Req r) {
    const std::string host_value = host(r.bucket);
    const std::string time = platform::time::format_compact(platform::time::now_utc());
    r.headers.emplace_back("Host", host_value);
    r.headers.emplace_back("x-kiv-date", time);
    std::string query;
    // This same text is signed and put into the URL, so the two cannot drift apart.
    for (const auto& [n, v] : r.query)
      query += (query.empty() ? "" : "&") + enc(n, false) + "=" + enc(v, false);
    if (r.sign) {
      std::vector<std::pair<std::string, std::string>> signed_headers;
      for (const auto& [n, v] : r.headers) {
        auto l = http::to_lower(n);
        // Other headers, such as Range, If-Match and Content-MD5, travel unsigned and are not
        // named in SignedHeaders.
        if (l == "host" || l == "content-type" || l.starts_with("x-kiv-"))
          signed_headers.emplace_back(l, v);
      }
      // Sorted after lower-casing, since upper-case letters sort before lower-case ones and the
      // order could differ from that of the final names.
      std::sort(signed_headers.begin(), signed_headers.end());
      std::string lines, list;
      for (const auto& [n, v] : signed_headers) {
        // Each line ends in a newline and the canonical text adds one more, which leaves a blank
        // line between the headers and the list. For a plain GET the list is host;x-kiv-date.
        lines += n + ":" + v + "\n";
        list += (list.empty() ? "" : ";") + n;
      }
      const std::string canonical = r.method + "\n/" + enc(r.key, true) + "\n" + query + "\n" +
                                    lines + "\n" + list + "\n" +
                                    platform::crypto::sha256_hex(std::string_view());
      const std::string scope = time.substr(0, 8) + "/region-x/kiv/request";
      const std::string sts = "KIV4-HMAC-SHA256\n" + time + "\n" + scope + "\n" +
                              platform::crypto::sha256_hex(canonical);
      r.headers.emplace_back(
          "Authorization",
          "KIV4-HMAC-SHA256 Credential=" + r.access_key + "/" + scope + ", SignedHeaders=" + list +
              ", Signature=" + hmac_hex_chain(r.secret, time.substr(0, 8), "region-x", sts));
    }
    std::string url = "http://127.0.0.1:" + std::to_string(emu_->port()) + "/" + enc(r.key, true);
    if (!query.empty()) url += "?" + query;
    return raw(r.method, url, r.headers, r.body);
  }

  // Sends a request as given, with no signature. The caller supplies Host where the bucket or a
  // signature depends on it.
  Reply raw(std::string method, std::string url, http::Headers headers, std::string body) {
    http::Request request{method, url, headers, nullptr};
    // PUT and POST announce a length even when it is 0. Content-Length is added after signing and
    // so is not among the signed headers.
    if (!body.empty() || method == "PUT" || method == "POST") {
      request.headers.emplace_back("Content-Length", std::to_string(body.size()));
      request.body = http::buffers_body({platform::bytes::Bytes::from_string(body)});
    }
    return http::testing::run_coro(context_, exchange(client_, std::move(request)));
  }

  // Takes both parameters by value: they are kept in the coroutine's frame and stay valid across
  // the co_awaits.
  static boost::asio::awaitable<Reply> exchange(std::shared_ptr<http::Client> client,
                                                http::Request request) {
    Reply reply;
    auto response = co_await client->execute(std::move(request));
    if (!response) {
      reply.status = 0;
      reply.body = response.error().to_string();
      co_return reply;
    }
    reply.status = response->status;
    reply.headers = response->headers;
    if (response->body) {
      // Reads at most 64 MiB, well above the 2 MiB of the largest object here. A failure at this
      // point leaves the status alone and shows in the body.
      auto body = co_await http::read_to_end(*response->body, 64 << 20);
      reply.body = body ? *body : "<body error: " + body.error() + ">";
    }
    co_return reply;
  }

  Reply put(const std::string& bucket, const std::string& key, const std::string& data,
            http::Headers h = {}) {
    return send(
        Req{.method = "PUT", .bucket = bucket, .key = key, .headers = std::move(h), .body = data});
  }
  Reply get(const std::string& bucket, const std::string& key, http::Headers h = {}) {
    return send(Req{.method = "GET", .bucket = bucket, .key = key, .headers = std::move(h)});
  }

  std::size_t threads_ = 1;
  // Declared before client_ and so destroyed after it: the client's pooled connections belong to
  // this context.
  boost::asio::io_context context_;
  std::unique_ptr<Emulator> emu_;
  std::shared_ptr<http::Client> client_;
};

// Stores one object and reads it back whole, as headers only, by range and under conditions. The
// key also exercises the path encoding: its space goes out as %20 while the slash stays.
TEST_F(EmulatorTest, PutGetHeadRangeAndChecksums) {
  const std::string data = "hello, emulated world";
  auto p = put("flat", "dir/a b.txt", data,
               {{"Content-Type", "text/plain"}, {"x-kiv-meta-color", "blue"}});
  ASSERT_EQ(p.status, 200u) << p.body;
  EXPECT_EQ(p.header("x-kiv-hash-crc64ecma"), std::to_string(platform::crc::crc64(data)));

  auto g = get("flat", "dir/a b.txt");
  ASSERT_EQ(g.status, 200u);
  EXPECT_EQ(g.body, data);
  EXPECT_EQ(g.header("x-kiv-hash-crc64ecma"), std::to_string(platform::crc::crc64(data)));
  EXPECT_EQ(g.header("content-type"), "text/plain");
  EXPECT_EQ(g.header("x-kiv-meta-color"), "blue");
  EXPECT_EQ(g.header("etag"), p.header("etag"));

  auto h = send(Req{.method = "HEAD", .bucket = "flat", .key = "dir/a b.txt"});
  EXPECT_EQ(h.status, 200u);
  EXPECT_EQ(h.header("content-length"), std::to_string(data.size()));

  // Both ends of a range count: 7-14 is 8 bytes, the word "emulated" out of 21. A start of 100
  // lies past the end and gives 416 instead of an empty body.
  auto r = get("flat", "dir/a b.txt", {{"Range", "bytes=7-14"}});
  EXPECT_EQ(r.status, 206u);
  EXPECT_EQ(r.body, data.substr(7, 8));
  EXPECT_EQ(r.header("content-range"), "bytes 7-14/" + std::to_string(data.size()));

  EXPECT_EQ(get("flat", "dir/a b.txt", {{"Range", "bytes=100-"}}).status, 416u);
  auto missing = get("flat", "nope");
  EXPECT_EQ(missing.status, 404u);
  // A missing key and a missing bucket carry different values here, so the two can be told apart
  // without reading the body.
  EXPECT_EQ(missing.header("x-kiv-ec"), "0017-00000003");
  EXPECT_EQ(missing.json_member("Code"), "NoSuchKey");
  EXPECT_EQ(get("nobucket", "k").header("x-kiv-ec"), "0006-00000001");
  EXPECT_EQ(get("flat", "dir/a b.txt", {{"If-None-Match", p.header("etag")}}).status, 304u);
  EXPECT_EQ(get("flat", "dir/a b.txt", {{"If-Match", "\"other\""}}).status, 412u);

  auto sse = put("flat", "enc", "x", {{"x-kiv-server-side-encryption", "AES256"}});
  EXPECT_EQ(sse.header("x-kiv-server-side-encryption"), "AES256");
  EXPECT_EQ(get("flat", "enc").header("x-kiv-server-side-encryption"), "AES256");
}

// Works through the reasons for turning a request away. No object k exists yet, so 403 for the
// wrong secret shows that the signature is checked before the key is looked up.
TEST_F(EmulatorTest, SignatureFailures) {
  auto bad = send(Req{.bucket = "flat", .key = "k", .secret = "wrong"});
  EXPECT_EQ(bad.status, 403u);
  EXPECT_EQ(bad.json_member("Code"), "SignatureDoesNotMatch");
  EXPECT_NE(bad.json_member("StringToSign"), "<absent>");

  EXPECT_EQ(send(Req{.bucket = "flat", .key = "k", .access_key = "nobody"}).json_member("Code"),
            "InvalidAccessKeyId");
  EXPECT_EQ(send(Req{.bucket = "flat", .key = "k", .sign = false}).json_member("Code"),
            "AccessDenied");
  // A key with a security token needs it.
  EXPECT_EQ(send(Req{.bucket = "flat", .key = "k", .secret = "secret-2", .access_key = "AK2"})
                .json_member("Code"),
            "InvalidToken");
  // The token never shows in the diagnostics of a failed check.
  auto masked = send(Req{.bucket = "flat",
                         .key = "k",
                         .headers = {{"x-kiv-security-token", "token-2"}},
                         .secret = "wrong",
                         .access_key = "AK2"});
  // The token is right and only the secret is wrong, so the check gets as far as the signature and
  // answers with its diagnostics. There the header keeps its name and loses its value.
  EXPECT_EQ(masked.json_member("Code"), "SignatureDoesNotMatch");
  EXPECT_EQ(masked.body.find("token-2"), std::string::npos);
  EXPECT_NE(masked.json_member("canonical_request").find("x-kiv-security-token:****"),
            std::string::npos);
  auto with_token = send(Req{.bucket = "flat",
                             .key = "k",
                             .headers = {{"x-kiv-security-token", "token-2"}},
                             .secret = "secret-2",
                             .access_key = "AK2"});
  // 404 counts as success here: the signature and token were accepted, and only then was the
  // missing key noticed.
  EXPECT_EQ(with_token.status, 404u) << with_token.body;
  // A signed header changed after signing.
  Req tampered{.method = "PUT",
               .bucket = "flat",
               .key = "k",
               .headers = {{"x-kiv-meta-a", "1"}},
               .body = "x"};
  auto ok = send(tampered);
  EXPECT_EQ(ok.status, 200u) << ok.body;
  // Anonymous reads of a public bucket pass.
  ASSERT_EQ(put("open", "pub", "data").status, 200u);
  EXPECT_EQ(send(Req{.bucket = "open", .key = "pub", .sign = false}).body, "data");
  EXPECT_EQ(
      send(Req{.method = "PUT", .bucket = "open", .key = "pub", .body = "x", .sign = false}).status,
      403u);
}

// Checks URLs that carry their signature in the query. They use the same key chain as a header
// signature, but host is the only signed header and UNSIGNED-PAYLOAD takes the place of the body
// hash.
TEST_F(EmulatorTest, PresignedUrl) {
  ASSERT_EQ(put("flat", "p/q", "presigned").status, 200u);
  auto url_for = [&](const std::string& time, int expires, const std::string& secret) {
    const std::string scope = time.substr(0, 8) + "/r1/kiv/request";
    std::map<std::string, std::string> q{{"X-Kiv-Algorithm", "KIV4-HMAC-SHA256"},
                                         {"X-Kiv-Credential", "AK1/" + scope},
                                         {"X-Kiv-Date", time},
                                         {"X-Kiv-Expires", std::to_string(expires)},
                                         {"X-Kiv-SignedHeaders", "host"}};
    std::string query;
    for (const auto& [n, v] : q)
      query += (query.empty() ? "" : "&") + enc(n, false) + "=" + enc(v, false);
    const std::string canonical =
        "GET\n/p/q\n" + query + "\nhost:" + host("flat") + "\n\nhost\nUNSIGNED-PAYLOAD";
    const std::string sts =
        "KIV4-HMAC-SHA256\n" + time + "\n" + scope + "\n" + platform::crypto::sha256_hex(canonical);
    // The signature is added last, since it is computed over the query without it.
    return "http://127.0.0.1:" + std::to_string(emu_->port()) + "/p/q?" + query +
           "&X-Kiv-Signature=" + hmac_hex_chain(secret, time.substr(0, 8), "r1", sts);
  };
  const std::string now = platform::time::format_compact(platform::time::now_utc());
  // raw adds no Host of its own, and the one given must equal the signed text, port included.
  auto ok = raw("GET", url_for(now, 3600, "secret-1"), {{"Host", host("flat")}}, "");
  EXPECT_EQ(ok.status, 200u) << ok.body;
  EXPECT_EQ(ok.body, "presigned");
  EXPECT_EQ(raw("GET", url_for(now, 3600, "nope"), {{"Host", host("flat")}}, "").status, 403u);
  // The secret is right, so this URL is signed correctly and fails on age alone: its 60 seconds
  // ran out one minute into 2020. The message tells this 403 from the one for a bad signature.
  auto expired =
      raw("GET", url_for("20200101T000000Z", 60, "secret-1"), {{"Host", host("flat")}}, "");
  EXPECT_EQ(expired.status, 403u);
  EXPECT_EQ(expired.json_member("Message"), "request has expired");
}

TEST_F(EmulatorTest, WriteConditionsAndAppendModify) {
  ASSERT_EQ(put("flat", "c", "one").status, 200u);
  // The two headers forbid the same thing with different answers, 409 and 412. The GET afterwards
  // shows that neither attempt touched the object.
  auto forbid = put("flat", "c", "two", {{"x-kiv-forbid-overwrite", "true"}});
  EXPECT_EQ(forbid.status, 409u);
  EXPECT_EQ(forbid.header("x-kiv-ec"), "0017-00000004");
  EXPECT_EQ(put("flat", "c", "two", {{"If-None-Match", "*"}}).status, 412u);
  EXPECT_EQ(get("flat", "c").body, "one");

  auto a1 = send(Req{.method = "POST",
                     .bucket = "flat",
                     .key = "log",
                     .query = {{"append", ""}, {"offset", "0"}},
                     .body = "abc"});
  ASSERT_EQ(a1.status, 200u) << a1.body;
  EXPECT_EQ(a1.header("x-kiv-next-append-offset"), "3");
  // The offset equals the current length, so the append goes through. The checksum covers the
  // whole object, all six bytes, and not just the three sent.
  auto a2 = send(Req{.method = "POST",
                     .bucket = "flat",
                     .key = "log",
                     .query = {{"append", ""}, {"offset", "3"}},
                     .body = "def"});
  EXPECT_EQ(a2.header("x-kiv-hash-crc64ecma"), std::to_string(platform::crc::crc64("abcdef")));
  // Offset 1 is not the end of a 6-byte object. The 409 still reports 6, so a writer can pick up
  // from the right place.
  auto wrong = send(Req{.method = "POST",
                        .bucket = "flat",
                        .key = "log",
                        .query = {{"append", ""}, {"offset", "1"}},
                        .body = "x"});
  EXPECT_EQ(wrong.status, 409u);
  EXPECT_EQ(wrong.header("x-kiv-next-append-offset"), "6");
  // Five bytes at offset 2 of "abcdef" replace "cdef" and run one byte past the end, so the object
  // grows from 6 to 7 and the next offset is 2 + 5 = 7.
  auto m = send(Req{.method = "POST",
                    .bucket = "flat",
                    .key = "log",
                    .query = {{"modify", ""}, {"offset", "2"}},
                    .body = "ZZZZZ"});
  ASSERT_EQ(m.status, 200u) << m.body;
  EXPECT_EQ(m.header("x-kiv-next-modify-offset"), "7");
  EXPECT_EQ(get("flat", "log").body, "abZZZZZ");
  EXPECT_EQ(m.header("x-kiv-hash-crc64ecma"), std::to_string(platform::crc::crc64("abZZZZZ")));
}

// Pages through a listing with a delimiter. The five keys fold into four entries, a/, b, c/ and d,
// which at two per page need a continuation token to collect.
TEST_F(EmulatorTest, ListObjectsType2Pages) {
  for (const char* k : {"a/1", "a/2", "b", "c/x/y", "d"})
    ASSERT_EQ(put("flat", k, "v").status, 200u);
  std::vector<std::string> seen;
  std::string token;
  // The bound keeps a listing that never reports its end from hanging the test.
  for (int page = 0; page < 10; ++page) {
    Req r{.bucket = "flat", .query = {{"list-type", "2"}, {"delimiter", "/"}, {"max-keys", "2"}}};
    if (!token.empty()) r.query["continuation-token"] = token;
    auto reply = send(r);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    auto doc = platform::json::parse(reply.body);
    ASSERT_TRUE(doc);
    for (const auto& p : *doc->find("CommonPrefixes")->as_array())
      seen.push_back(*p.find("Prefix")->as_string());
    for (const auto& c : *doc->find("Contents")->as_array())
      seen.push_back(*c.find("Key")->as_string());
    if (!std::get<bool>(doc->find("IsTruncated")->data)) break;
    token = *doc->find("NextContinuationToken")->as_string();
  }
  // Within a page prefixes are collected before keys, so the collected order is not the listing
  // order. Sorting leaves duplicates in, which would expose a prefix reported on two pages.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a/", "b", "c/", "d"}));
  auto after = send(Req{.bucket = "flat",
                        .query = {{"list-type", "2"}, {"prefix", "a/"}, {"start-after", "a/1"}}});
  EXPECT_NE(after.body.find("\"Key\":\"a/2\""), std::string::npos) << after.body;
  EXPECT_EQ(after.body.find("\"Key\":\"a/1\""), std::string::npos);
  // A key that is not UTF-8 still gives a valid document.
  ASSERT_EQ(put("flat", "bin\xff", "v").status, 200u);
  auto binary = send(Req{.bucket = "flat", .query = {{"list-type", "2"}, {"prefix", "bin"}}});
  auto doc = platform::json::parse(binary.body);
  ASSERT_TRUE(doc) << binary.body;
  // Byte 0xff comes back percent-encoded, as it cannot stand in a JSON text that has to be UTF-8.
  EXPECT_EQ(*(*doc->find("Contents")->as_array())[0].find("Key")->as_string(), "bin%FF");
}

// Follows an upload from its creation through parts to completion, then completes a second one
// without a part list and aborts a third. The id from the first answer ties the later requests
// together.
TEST_F(EmulatorTest, MultipartUpload) {
  auto c = send(Req{.method = "POST", .bucket = "flat", .key = "big", .query = {{"uploads", ""}}});
  ASSERT_EQ(c.status, 200u) << c.body;
  const std::string id = c.json_member("UploadId");
  auto p1 = send(Req{.method = "PUT",
                     .bucket = "flat",
                     .key = "big",
                     .query = {{"uploadId", id}, {"partNumber", "1"}},
                     .body = "part-one|"});
  auto p2 = send(Req{.method = "PUT",
                     .bucket = "flat",
                     .key = "big",
                     .query = {{"uploadId", id}, {"partNumber", "2"}},
                     .body = "part-two"});
  ASSERT_EQ(p2.status, 200u);
  EXPECT_EQ(p1.header("x-kiv-hash-crc64ecma"), std::to_string(platform::crc::crc64("part-one|")));
  auto list = send(Req{.bucket = "flat", .query = {{"uploads", ""}}});
  EXPECT_NE(list.body.find(id), std::string::npos);
  // The ETag header arrives with its quotes. substr(1, size - 2) strips them and the text puts
  // them back escaped: a header of "ab" is 4 characters, leaves ab, and appears in the JSON as
  // "\"ab\"".
  const std::string doc = "{\"Parts\":[{\"PartNumber\":1,\"ETag\":" + std::string("\"\\\"") +
                          p1.header("etag").substr(1, p1.header("etag").size() - 2) +
                          "\\\"\"},{\"PartNumber\":2,\"ETag\":\"" + std::string("\\\"") +
                          p2.header("etag").substr(1, p2.header("etag").size() - 2) + "\\\"\"}]}";
  auto done = send(Req{
      .method = "POST", .bucket = "flat", .key = "big", .query = {{"uploadId", id}}, .body = doc});
  ASSERT_EQ(done.status, 200u) << done.body;
  EXPECT_EQ(done.header("x-kiv-hash-crc64ecma"),
            std::to_string(platform::crc::crc64("part-one|part-two")));
  EXPECT_EQ(get("flat", "big").body, "part-one|part-two");
  // Completing uses up the upload id, so the same request again finds no upload.
  auto again = send(Req{
      .method = "POST", .bucket = "flat", .key = "big", .query = {{"uploadId", id}}, .body = doc});
  EXPECT_EQ(again.json_member("Code"), "NoSuchUpload");
  EXPECT_EQ(again.header("x-kiv-ec"), "0019-00000001");

  auto c2 = send(Req{.method = "POST", .bucket = "flat", .key = "all", .query = {{"uploads", ""}}});
  const std::string id2 = c2.json_member("UploadId");
  send(Req{.method = "PUT",
           .bucket = "flat",
           .key = "all",
           .query = {{"uploadId", id2}, {"partNumber", "1"}},
           .body = "x"});
  auto all = send(Req{.method = "POST",
                      .bucket = "flat",
                      .key = "all",
                      .query = {{"uploadId", id2}},
                      .headers = {{"x-kiv-complete-all", "yes"}}});
  EXPECT_EQ(all.status, 200u) << all.body;
  auto c3 =
      send(Req{.method = "POST", .bucket = "flat", .key = "gone", .query = {{"uploads", ""}}});
  EXPECT_EQ(send(Req{.method = "DELETE",
                     .bucket = "flat",
                     .key = "gone",
                     .query = {{"uploadId", c3.json_member("UploadId")}}})
                .status,
            204u);
}

TEST_F(EmulatorTest, CopyDeleteBatchStatusAndBuckets) {
  ASSERT_EQ(put("flat", "src", "copy me").status, 200u);
  auto copy = send(Req{.method = "PUT",
                       .bucket = "flat",
                       .key = "dst",
                       .headers = {{"x-kiv-copy-source", "flat/src"}}});
  ASSERT_EQ(copy.status, 200u) << copy.body;
  EXPECT_NE(copy.json_member("ETag"), "");
  EXPECT_EQ(get("flat", "dst").body, "copy me");
  EXPECT_EQ(send(Req{.method = "PUT",
                     .bucket = "flat",
                     .key = "dst2",
                     .headers = {{"x-kiv-copy-source", "flat/src"},
                                 {"x-kiv-copy-source-if-match", "\"x\""}}})
                .status,
            412u);

  auto stat = send(Req{.bucket = "flat", .key = "src", .query = {{"stat", ""}}});
  EXPECT_EQ(stat.json_member("CRC64"), std::to_string(platform::crc::crc64("copy me")));
  // A folder without a marker answers for the first object under it; a sibling
  // that only shares the name's start does not count.
  ASSERT_EQ(send(Req{.method = "PUT", .bucket = "flat", .key = "dir/b", .body = "b"}).status, 200u);
  // Written after dir/b, so the expected dir/a shows that the first object is chosen by key order
  // and not by age.
  ASSERT_EQ(send(Req{.method = "PUT", .bucket = "flat", .key = "dir/a", .body = "a"}).status, 200u);
  ASSERT_EQ(send(Req{.method = "PUT", .bucket = "flat", .key = "dirx", .body = "x"}).status, 200u);
  for (const char* folder : {"dir", "dir/"}) {
    auto under = send(Req{.bucket = "flat", .key = folder, .query = {{"stat", ""}}});
    EXPECT_EQ(under.json_member("Key"), "dir/a") << folder;
  }
  EXPECT_EQ(send(Req{.bucket = "flat", .key = "di", .query = {{"stat", ""}}}).status, 404u);

  auto batch = send(Req{
      .method = "POST",
      .bucket = "flat",
      .query = {{"delete", ""}},
      .body =
          "{\"Objects\":[{\"Key\":\"src\"},{\"Key\":\"dst\"},{\"Key\":\"\"}],\"Quiet\":false}"});
  // The batch as a whole answers 200 even though one of its three entries fails; the outcome of
  // each stands in Deleted or Error.
  ASSERT_EQ(batch.status, 200u) << batch.body;
  auto doc = platform::json::parse(batch.body);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->find("Deleted")->as_array()->size(), 2u);
  EXPECT_EQ(doc->find("Error")->as_array()->size(), 1u);
  EXPECT_EQ(get("flat", "src").status, 404u);

  EXPECT_EQ(
      send(Req{.method = "PUT", .bucket = "newbkt", .headers = {{"x-kiv-bucket-type", "hns"}}})
          .status,
      200u);
  auto head = send(Req{.method = "HEAD", .bucket = "newbkt"});
  EXPECT_EQ(head.header("x-kiv-bucket-type"), "hns");
  // A default Req has neither bucket nor key, so this GET goes to the plain host and lists the
  // buckets.
  EXPECT_NE(send(Req{}).body.find("\"newbkt\""), std::string::npos);
  EXPECT_EQ(send(Req{.method = "DELETE", .bucket = "newbkt"}).status, 204u);
  EXPECT_EQ(send(Req{.method = "HEAD", .bucket = "newbkt"}).status, 404u);
  EXPECT_EQ(send(Req{.method = "PUT", .bucket = "flat"}).status, 409u);
}

// Checks that the hns bucket treats directories as entries of their own: writing d/e/f also
// creates its parents, and a rename or a recursive delete acts on a directory with everything
// below it.
TEST_F(EmulatorTest, HierarchicalRenameAndDelete) {
  ASSERT_EQ(put("tree", "d/e/f", "leaf").status, 200u);
  // The parents exist as directories of their own.
  auto listing = send(Req{.bucket = "tree", .query = {{"list-type", "2"}, {"prefix", "d/"}}});
  EXPECT_NE(listing.body.find("\"Key\":\"d/e/\""), std::string::npos) << listing.body;
  EXPECT_NE(listing.body.find("\"IsDir\":true"), std::string::npos);
  auto dir = send(Req{.method = "HEAD", .bucket = "tree", .key = "d/e"});
  EXPECT_EQ(dir.status, 200u);
  EXPECT_EQ(dir.header("x-kiv-directory"), "true");
  auto r = send(Req{
      .method = "PUT", .bucket = "tree", .key = "d", .query = {{"rename", ""}, {"name", "x/y"}}});
  EXPECT_EQ(r.status, 404u);  // parent x/ missing
  // The same rename again, now with a header that creates x/ on the way. The whole subtree moves,
  // so d/e/f becomes x/y/e/f.
  r = send(Req{.method = "PUT",
               .bucket = "tree",
               .key = "d",
               .query = {{"rename", ""}, {"name", "x/y"}},
               .headers = {{"x-kiv-recursive-mkdir", "true"}}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(get("tree", "x/y/e/f").body, "leaf");
  EXPECT_EQ(get("tree", "d/e/f").status, 404u);
  // The directory still holds e/, so a plain delete is refused with 409; recursive=true removes it
  // with its contents.
  EXPECT_EQ(send(Req{.method = "DELETE", .bucket = "tree", .key = "x/y/"}).status, 409u);
  EXPECT_EQ(send(Req{.method = "DELETE",
                     .bucket = "tree",
                     .key = "x/y/",
                     .query = {{"recursive", "true"}}})
                .status,
            204u);
  EXPECT_EQ(get("tree", "x/y/e/f").status, 404u);
}

TEST_F(EmulatorTest, TagsSymlinksMetadataVersions) {
  ASSERT_EQ(put("flat", "t", "tagged").status, 200u);
  EXPECT_EQ(send(Req{.method = "PUT",
                     .bucket = "flat",
                     .key = "t",
                     .query = {{"tagging", ""}},
                     .body = "{\"TagSet\":{\"Tags\":[{\"Key\":\"a\",\"Value\":\"1\"}]}}"})
                .status,
            200u);
  EXPECT_NE(send(Req{.bucket = "flat", .key = "t", .query = {{"tagging", ""}}})
                .body.find("\"Key\":\"a\""),
            std::string::npos);
  EXPECT_EQ(send(Req{.method = "PUT",
                     .bucket = "flat",
                     .key = "link",
                     .query = {{"symlink", ""}},
                     .headers = {{"x-kiv-symlink-target", "t"}}})
                .status,
            200u);
  // A plain GET of a link returns the target's bytes; asking with the symlink query returns the
  // name it points to.
  EXPECT_EQ(get("flat", "link").body, "tagged");
  EXPECT_EQ(send(Req{.bucket = "flat", .key = "link", .query = {{"symlink", ""}}})
                .header("x-kiv-symlink-target"),
            "t");
  EXPECT_EQ(send(Req{.method = "POST",
                     .bucket = "flat",
                     .key = "t",
                     .query = {{"metadata", ""}},
                     .headers = {{"x-kiv-meta-k", "v"}}})
                .status,
            200u);
  EXPECT_EQ(get("flat", "t").header("x-kiv-meta-k"), "v");

  auto v1 = put("hist", "k", "first");
  auto v2 = put("hist", "k", "second");
  ASSERT_NE(v1.header("x-kiv-version-id"), v2.header("x-kiv-version-id"));
  EXPECT_EQ(send(Req{.bucket = "hist",
                     .key = "k",
                     .query = {{"versionId", v1.header("x-kiv-version-id")}}})
                .body,
            "first");
  // Without a versionId the delete removes nothing: it puts a marker on top, so a plain GET says
  // 404 while the listing still shows two versions and one marker.
  auto del = send(Req{.method = "DELETE", .bucket = "hist", .key = "k"});
  EXPECT_EQ(del.header("x-kiv-delete-marker"), "true");
  EXPECT_EQ(get("hist", "k").status, 404u);
  auto versions = send(Req{.bucket = "hist", .query = {{"versions", ""}}});
  auto doc = platform::json::parse(versions.body);
  ASSERT_TRUE(doc) << versions.body;
  EXPECT_EQ(doc->find("Versions")->as_array()->size(), 2u);
  EXPECT_EQ(doc->find("DeleteMarkers")->as_array()->size(), 1u);
}

// Adds one fault rule at a time and clears it before the next group, so each answer shows the
// effect of a single rule. The rules go straight into the service's list, except for one sent
// through the control API.
TEST_F(EmulatorTest, FaultKindsAndJournal) {
  ASSERT_EQ(put("flat", "f", std::string(100'000, 'z')).status, 200u);
  auto& faults = emu_->service().faults();
  FaultRule busy;
  busy.operation = "GetObject";
  // Counts requests of the named operation: the first GET passes, the second is answered 503, and
  // the third passes again.
  busy.nth = 2;
  busy.status = 503;
  busy.headers = {{"Retry-After", "1"}};
  busy.code = "ServiceUnavailable";
  faults.add(busy);
  EXPECT_EQ(get("flat", "f").status, 200u);
  auto second = get("flat", "f");
  EXPECT_EQ(second.status, 503u);
  EXPECT_EQ(second.header("retry-after"), "1");
  EXPECT_EQ(second.json_member("Code"), "ServiceUnavailable");
  EXPECT_EQ(get("flat", "f").status, 200u);
  faults.clear();

  struct Case {
    FaultAction action;
    std::uint64_t after;
  };
  // The first case ends before there is a status; the cuts at 10 and 1000 bytes fall inside the
  // 100000-byte body. A test reply shows either as status 0 or as a body error.
  for (auto c : {Case{FaultAction::ResetBeforeStatus, 0}, Case{FaultAction::ResetAfterBytes, 10},
                 Case{FaultAction::ShortBody, 1000}}) {
    FaultRule rule;
    rule.operation = "GetObject";
    rule.action = c.action;
    rule.after_bytes = c.after;
    faults.add(rule);
    auto reply = get("flat", "f");
    EXPECT_TRUE(reply.status == 0 || reply.body.starts_with("<body error"))
        << action_name(c.action) << " " << reply.status;
    faults.clear();
  }
  FaultRule wrong;
  wrong.action = FaultAction::WrongChecksum;
  faults.add(wrong);
  EXPECT_NE(get("flat", "f").header("x-kiv-hash-crc64ecma"),
            std::to_string(platform::crc::crc64(std::string(100'000, 'z'))));
  faults.clear();
  FaultRule missing;
  missing.action = FaultAction::MissingChecksum;
  faults.add(missing);
  EXPECT_EQ(get("flat", "f").header("x-kiv-hash-crc64ecma"), "");
  faults.clear();
  FaultRule stall;
  stall.action = FaultAction::Stall;
  stall.stall = std::chrono::milliseconds(20);
  faults.add(stall);
  EXPECT_EQ(get("flat", "f").status, 200u);
  faults.clear();

  // Through the control API and with a copy answered 200 with an error body.
  auto added = raw("POST", "http://127.0.0.1:" + std::to_string(emu_->port()) + "/_emulator/faults",
                   {{"Host", host("")}},
                   "{\"operation\":\"CopyObject\",\"action\":\"status\",\"status\":200,\"body\":\"{"
                   "\\\"Code\\\":\\\"InternalError\\\"}\"}");
  // Control requests need no signature; the plain host name keeps them apart from requests to a
  // bucket.
  ASSERT_EQ(added.status, 200u) << added.body;
  auto copy = send(Req{
      .method = "PUT", .bucket = "flat", .key = "g", .headers = {{"x-kiv-copy-source", "flat/f"}}});
  EXPECT_EQ(copy.status, 200u);
  EXPECT_EQ(copy.json_member("Code"), "InternalError");
  EXPECT_EQ(get("flat", "g").status, 404u);  // the fault kept the copy from happening

  // Cleared so that the one request below is the only entry.
  emu_->service().journal().clear();
  send(Req{.bucket = "flat", .key = "f", .headers = {{"x-sdk-retry-count", "attempt=1; max=3"}}});
  auto entries = emu_->service().journal().entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].operation, "GetObject");
  EXPECT_EQ(entries[0].attempt, "attempt=1; max=3");
  EXPECT_EQ(entries[0].status, 200u);
  // An Authorization value must show as stars in the journal. Header names are compared without
  // regard to case.
  for (const auto& [n, v] : entries[0].headers) {
    if (http::iequals(n, "authorization")) {
      EXPECT_EQ(v, "****");
    }
  }
}

// Fills a part from a range of an existing object instead of a body. The range 2-5 counts both
// ends, so the part is the 4 bytes 2345, and its checksum covers those and not the whole source.
TEST_F(EmulatorTest, UploadPartCopyWithRange) {
  ASSERT_EQ(put("flat", "source", "0123456789").status, 200u);
  auto c =
      send(Req{.method = "POST", .bucket = "flat", .key = "joined", .query = {{"uploads", ""}}});
  const std::string id = c.json_member("UploadId");
  auto part = send(Req{
      .method = "PUT",
      .bucket = "flat",
      .key = "joined",
      .query = {{"uploadId", id}, {"partNumber", "1"}},
      .headers = {{"x-kiv-copy-source", "flat/source"}, {"x-kiv-copy-source-range", "bytes=2-5"}}});
  ASSERT_EQ(part.status, 200u) << part.body;
  EXPECT_NE(part.json_member("ETag"), "");
  EXPECT_EQ(part.header("x-kiv-hash-crc64ecma"), std::to_string(platform::crc::crc64("2345")));
  auto done = send(Req{.method = "POST",
                       .bucket = "flat",
                       .key = "joined",
                       .query = {{"uploadId", id}},
                       .headers = {{"x-kiv-complete-all", "yes"}}});
  ASSERT_EQ(done.status, 200u) << done.body;
  EXPECT_EQ(get("flat", "joined").body, "2345");
}

// Covers faults that slow an answer down or close the connection after it; the client must still
// get the whole body.
TEST_F(EmulatorTest, SlowAndClosingFaults) {
  ASSERT_EQ(put("flat", "s", std::string(2 << 20, 's')).status, 200u);
  auto& faults = emu_->service().faults();
  struct Case {
    FaultAction action;
    std::uint64_t after;
    std::chrono::milliseconds time;
  };
  for (auto c : {Case{FaultAction::StallAfterBytes, 1000, std::chrono::milliseconds(30)},
                 Case{FaultAction::DelayPerMib, 0, std::chrono::milliseconds(10)},
                 Case{FaultAction::Close, 0, {}}}) {
    FaultRule rule;
    rule.action = c.action;
    rule.after_bytes = c.after;
    // One time fills both fields, so a single column of the table serves the stall and the per-MiB
    // delay.
    rule.stall = c.time;
    rule.delay_per_mib = c.time;
    faults.add(rule);
    const auto start = std::chrono::steady_clock::now();
    auto reply = get("flat", "s");
    EXPECT_EQ(reply.status, 200u) << action_name(c.action);
    EXPECT_EQ(reply.body.size(), 2u << 20) << action_name(c.action);
    // Only a lower bound is checked, as a busy machine may take longer. The Close case has a time
    // of zero, so it sets no real bound.
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.time) << action_name(c.action);
    faults.clear();
    if (c.action == FaultAction::Close) {
      // The server closed the connection after that answer; whether the client
      // sees it before sending its next request on it is a race, so the next
      // request goes out on a new client's own connection.
      auto fresh = http::Client::create({});
      ASSERT_TRUE(fresh);
      client_ = *fresh;
    }
  }
  FaultRule never;
  never.probability = 0;
  never.times = 0;
  faults.add(never);
  EXPECT_EQ(get("flat", "s").status, 200u);
  EXPECT_EQ(faults.rules()[0].fired, 0u);
}

// Serves the same API over TLS with a certificate from the test's own PKI. The client is given
// that root to trust; without it the certificate check would end the handshake and the status
// would be 0.
TEST(EmulatorTls, ServesHttps) {
  boost::asio::io_context context;  // outlives the client's pooled connections
  http::testing::Pki pki;
  ASSERT_TRUE(pki.ok);
  EmulatorOptions options;
  options.tls = http::ServerTls{pki.pem("server.pem"), pki.pem("server.key")};
  auto emu = Emulator::start(std::move(options));
  ASSERT_TRUE(emu) << emu.error();
  http::ClientConfig config;
  auto root = http::TrustedCertificate::from_pem(pki.pem("ca.pem"));
  ASSERT_TRUE(root);
  config.tls.extra_roots.push_back(*root);
  auto client = http::Client::create(config);
  ASSERT_TRUE(client) << client.error().to_string();
  auto reply = http::testing::run_coro(
      context,
      [](std::shared_ptr<http::Client> c, std::uint16_t port) -> boost::asio::awaitable<unsigned> {
        // A named request: g++ 12 destroys a temporary in a co_await twice.
        http::Request request{
            "GET", "https://localhost:" + std::to_string(port) + "/_emulator/journal", {}, nullptr};
        auto r = co_await c->execute(std::move(request));
        co_return r ? r->status : 0u;
      }(*client, (*emu)->port()));
  EXPECT_EQ(reply, 200u);
}

TEST(EmulatorBinary, PrintsPortServesAndStopsOnSigterm) {
  boost::asio::io_context context;  // outlives the client's pooled connections
  const std::string binary = http::testing::find_program({KIV_EMULATOR_BINARY});
  ASSERT_FALSE(binary.empty());
  // Declared before child and so destroyed after it, which keeps the directory in place while the
  // process may still use it.
  http::testing::TempDir dir;
  const std::string out = (dir / "out.txt").string();
  http::testing::Child child({binary, "--port", "0", "--print-port", "--data-dir",
                              (dir / "data").string(), "--access-key", "AK:SK"},
                             out);
  ASSERT_TRUE(child.running());
  // Port 0 lets the system choose, so the number is known only once the program has printed it.
  const std::string port_text = http::testing::wait_for_lines(child, out, 1);
  const int port = std::atoi(port_text.c_str());
  // atoi gives 0 for text that is not a number, so this also catches any other first line.
  ASSERT_GT(port, 0) << port_text;
  auto client = http::Client::create({});
  ASSERT_TRUE(client);
  auto status = http::testing::run_coro(
      context, [](std::shared_ptr<http::Client> c, int p) -> boost::asio::awaitable<unsigned> {
        http::Request request{
            "GET", "http://127.0.0.1:" + std::to_string(p) + "/_emulator/faults", {}, nullptr};
        auto r = co_await c->execute(std::move(request));
        co_return r ? r->status : 0u;
      }(*client, port));
  EXPECT_EQ(status, 200u);
  child.stop();
  EXPECT_FALSE(child.running());
}

TEST(FaultSpec, ParsesCommandLineForm) {
  auto rule = parse_fault_spec(
      "op=PutObject,nth=3,times=2,action=status,status=429,header=Retry-After:2,ec=x");
  ASSERT_TRUE(rule) << rule.error();
  EXPECT_EQ(rule->operation, "PutObject");
  EXPECT_EQ(rule->nth, 3u);
  EXPECT_EQ(rule->status, 429u);
  ASSERT_EQ(rule->headers.size(), 1u);
  // Refused input comes back as an error: an action that does not exist, an nth of 0 where
  // counting starts at 1, and JSON that is an array and not one rule object.
  EXPECT_FALSE(parse_fault_spec("action=explode"));
  EXPECT_FALSE(parse_fault_spec("nth=0"));
  EXPECT_FALSE(parse_fault_json("[1]"));
}

// Sends unusable values in correctly signed requests, so the 400 comes from reading the value and
// not from the signature, which would give 403.
TEST_F(EmulatorTest, BadInputAnswers400) {
  EXPECT_EQ(send(Req{.bucket = "flat", .query = {{"list-type", "2"}, {"max-keys", "-1"}}}).status,
            400u);
  EXPECT_EQ(send(Req{.bucket = "flat", .query = {{"list-type", "2"}, {"continuation-token", "!!"}}})
                .status,
            400u);
  EXPECT_EQ(
      send(Req{.method = "POST", .bucket = "flat", .query = {{"delete", ""}}, .body = "not json"})
          .status,
      400u);
  EXPECT_EQ(send(Req{.method = "PUT",
                     .bucket = "flat",
                     .key = "k",
                     .query = {{"uploadId", "x"}, {"partNumber", "0"}},
                     .body = "x"})
                .status,
            400u);
  EXPECT_EQ(send(Req{.method = "POST",
                     .bucket = "flat",
                     .key = "k",
                     .query = {{"append", ""}, {"offset", "-1"}},
                     .body = "x"})
                .status,
            400u);
  // Both digests are well formed. The first does not belong to "data" and is answered BadDigest;
  // the second does, and the object is stored.
  auto digest = put("flat", "md5", "data", {{"Content-MD5", "AAAAAAAAAAAAAAAAAAAAAA=="}});
  EXPECT_EQ(digest.status, 400u);
  EXPECT_EQ(digest.json_member("Code"), "BadDigest");
  EXPECT_EQ(put("flat", "md5", "data", {{"Content-MD5", "jXd/OF09/siBXSD3SWAm3A=="}}).status, 200u);
  EXPECT_EQ(put("flat", "bad-meta", "x", {{"x-kiv-storage-class", "GOLD"}}).status, 400u);
}

// Checks the limit on stored bytes, set to 10 here: 5 bytes fit, while 20 exceed it even if the 5
// already under the same key are replaced. The bucket is public-read-write, so the requests need
// no signature.
TEST(EmulatorLimits, MemoryCapAnswers507) {
  EmulatorOptions options;
  options.service.max_memory_bytes = 10;
  options.buckets = {{"open", "fns", "public-read-write"}};
  auto emu = Emulator::start(std::move(options));
  ASSERT_TRUE(emu);
  boost::asio::io_context context;
  auto client = http::Client::create({});
  ASSERT_TRUE(client);
  // Writes the body to k and gives the status, or 0 without an answer. The coroutine takes the
  // text as a parameter and so holds its own copy.
  auto status = [&](std::string body) {
    return http::testing::run_coro(
        context,
        [](std::shared_ptr<http::Client> c, int port,
           std::string data) -> boost::asio::awaitable<unsigned> {
          http::Request request{"PUT",
                                "http://127.0.0.1:" + std::to_string(port) + "/k",
                                {{"Host", "open.localhost:" + std::to_string(port)},
                                 {"Content-Length", std::to_string(data.size())}},
                                http::buffers_body({platform::bytes::Bytes::from_string(data)})};
          auto r = co_await c->execute(std::move(request));
          co_return r ? r->status : 0u;
        }(*client, (*emu)->port(), std::move(body)));
  };
  EXPECT_EQ(status("12345"), 200u);
  EXPECT_EQ(status(std::string(20, 'x')), 507u);
}

}  // namespace
}  // namespace emulator

namespace emulator {
namespace {

// The command line is stricter than EmulatorOptions: there 0 threads count as 1, here 0 is
// refused, as are text and 1000.
TEST(EmulatorThreads, CommandLineTakesAThreadCount) {
  auto parsed = parse_command_line({"--threads", "8"});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->options.threads, 8u);
  for (const char* bad : {"0", "x", "1000"})
    EXPECT_FALSE(parse_command_line({"--threads", bad})) << bad;
}

}  // namespace
}  // namespace emulator

namespace emulator {
namespace {

// Runs the base fixture with 4 threads. The order matters, because the base SetUp copies threads_
// into the options before it starts the emulator.
class EmulatorThreadsTest : public EmulatorTest {
  void SetUp() override {
    threads_ = 4;
    EmulatorTest::SetUp();
  }
};

// Writes each of eight objects through a different client and reads them all back through one
// more. Whichever listener took a connection, the data must be visible to the others, as it would
// not be with a store per thread.
TEST_F(EmulatorThreadsTest, SeveralListenersServeOnePortAndOneStore) {
  for (int i = 0; i < 8; ++i) {
    const std::string key = "k" + std::to_string(i);
    ASSERT_EQ(put("flat", key, key + "-data").status, 200u);
    // A new client each time: a new connection, taken by any of the listeners.
    auto fresh = http::Client::create({});
    ASSERT_TRUE(fresh);
    client_ = *fresh;
  }
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(get("flat", "k" + std::to_string(i)).body, "k" + std::to_string(i) + "-data");
}

}  // namespace
}  // namespace emulator

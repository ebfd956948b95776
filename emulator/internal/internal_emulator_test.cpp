// Drives the internal-store emulator, its discovery agent and its name
// service over plain HTTP, signing with the helpers of this folder's tests.
#include "emulator/internal/internal_emulator.h"

#include "emulator/internal/options.h"
#include "emulator/internal/test_signer.h"
#include "platform/crc/crc32c.h"
#include "platform/crc/crc64.h"
#include "platform/http/body.h"
#include "platform/http/client.h"
#include "platform/http/testing_pki.h"
#include "platform/http/testing_process.h"
#include "platform/http/testing_run.h"
#include "platform/json/value.h"
#include "platform/time/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

namespace emulator::internal {
namespace {

namespace http = platform::http;
namespace sig = testing;

// Percent-encoding with the unreserved set, "/" kept on request.
std::string enc(std::string_view s, bool keep_slash) {
  // A space is 0x20 and becomes "%20": the high four bits pick the first digit, the low four the
  // second. The loop variable is unsigned because isalnum must not get a negative value and the
  // shift has to give an index from 0 to 15.
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/'))
      out.push_back(static_cast<char>(c));
    else
      out += {'%', hex[c >> 4], hex[c & 15]};
  }
  return out;
}

std::int64_t unix_now() {
  return std::chrono::floor<std::chrono::seconds>(platform::time::now_utc()).time_since_epoch().count();
}

// What a test sees of one exchange. A status of 0 means that no HTTP answer came, for instance on
// a refused or reset connection; the body then holds the client's error text.
struct Reply {
  unsigned status = 0;
  http::Headers headers;
  std::string body;
  std::string header(std::string_view name) const {
    // A missing header reads as an empty text, so tests can compare without checking for presence
    // first.
    return std::string(http::find_header(headers, name).value_or(""));
  }
  platform::json::Value json() const {
    auto v = platform::json::parse(body);
    return v ? *v : platform::json::Value{};
  }
};

// Follows object members by name and gives the value as text, so that numbers, strings and
// booleans compare alike: the number 404 gives "404". A step that is not found gives "<absent>",
// and a value of another kind, such as an array or null, "<other>".
std::string text_at(const platform::json::Value& v, std::initializer_list<std::string_view> path) {
  const platform::json::Value* at = &v;
  for (auto name : path) {
    at = at->find(name);
    if (!at) return "<absent>";
  }
  if (const auto* s = at->as_string()) return *s;
  if (const auto* u = std::get_if<std::uint64_t>(&at->data)) return std::to_string(*u);
  if (const auto* b = std::get_if<bool>(&at->data)) return *b ? "true" : "false";
  return "<other>";
}

// Takes the client and the request by value, so the coroutine frame owns them until the answer is
// read. A failed exchange leaves status 0; if just the body fails, the status stays and the body
// is replaced by an error text in angle brackets.
boost::asio::awaitable<Reply> exchange(std::shared_ptr<http::Client> client,
                                                http::Request request) {
    Reply reply;
    auto response = co_await client->execute(std::move(request));
    if (!response) {
      reply.body = response.error().to_string();
      co_return reply;
    }
    reply.status = response->status;
    reply.headers = response->headers;
    if (response->body) {
      auto body = co_await http::read_to_end(*response->body, 64 << 20);
      reply.body = body ? *body : "<body error: " + body.error() + ">";
    }
    co_return reply;
  }


// One request to the store, by default a signed GET on "bkt" with the key pair that SetUp
// registers. Tests name the fields that differ, and designated initializers must follow the order
// of declaration here.
struct Req {
  std::string method = "GET";
  std::string bucket = "bkt";
  std::string key;
  std::vector<std::pair<std::string, std::string>> query;  // sent in this order
  http::Headers headers;
  std::string body;
  bool sign = true;
  std::string access_key = "AK";
  std::string secret = "SK";
  std::int64_t expires_in = 3600;
};

class InternalEmulatorTest : public ::testing::Test {
 protected:
  // Each test gets a fresh emulator, so objects, fault rules and the clock do not carry over. The
  // ports stay 0 and are read back afterwards. "hist" is the versioned bucket, and the object size
  // limit of 1048576 bytes is the one the test with the big object exceeds.
  void SetUp() override {
    InternalEmulatorOptions options;
    options.store.auth.region = "r1";
    options.store.max_object_size = 1 << 20;
    options.threads = 2;
    options.buckets = {{.name = "bkt"}, {.name = "hist", .versioning = true}};
    options.keys = {{"AK", KeyPair{"SK", ""}}};
    options.store_services = {"kiv.store"};
    auto e = InternalEmulator::start(std::move(options));
    ASSERT_TRUE(e) << e.error();
    emu_ = std::move(*e);
    auto c = http::Client::create({});
    ASSERT_TRUE(c);
    client_ = *c;
  }

  // Signs the way the store checks: method, "/bucket/key" unencoded, the query
  // pairs sorted by name ("timeout" left out), range and copy-source headers.
  Reply send(Req r) {
    std::string query;
    // The URL carries the pairs encoded and in the order given, while the signature below uses
    // them plain and sorted.
    for (const auto& [n, v] : r.query) query += (query.empty() ? "" : "&") + enc(n, false) + "=" + enc(v, false);
    if (r.sign) {
      const std::int64_t exp = unix_now() + r.expires_in;
      auto pairs = r.query;
      std::erase_if(pairs, [](const auto& p) { return p.first == "timeout"; });
      std::sort(pairs.begin(), pairs.end(), [](auto& a, auto& b) { return a.first < b.first; });
      // For a POST to key "log" with append and offset=3 the text is "POST", "/bkt/log",
      // "append=&offset=3", an empty line and the expiry, each on its own line. Without a query
      // its line is left out, and the empty line before the expiry stays.
      std::string text = r.method + "\n/" + r.bucket + (r.key.empty() ? "" : "/" + r.key) + "\n";
      for (std::size_t i = 0; i < pairs.size(); ++i)
        text += (i ? "&" : "") + pairs[i].first + "=" + pairs[i].second;
      if (!pairs.empty()) text += "\n";
      // The map puts the signed headers in name order, whatever their order in the request, and
      // the names are lowered to match. If a header is given twice, the last value is the one
      // signed.
      std::map<std::string, std::string> signed_headers;
      for (const auto& [n, v] : r.headers) {
        const auto l = http::to_lower(n);
        if (l == "range" || l == "x-kiv-copy-source") signed_headers[l] = v;
      }
      for (const auto& [n, v] : signed_headers) text += n + ":" + v + "\n";
      text += "\n" + std::to_string(exp);
      const std::string credentials = r.access_key + "/20260101/r1/kiv/sig_request";
      r.headers.emplace_back("X-Kiv-Signature",
                             sig::signature_header(exp, sig::signature(r.secret, text), credentials));
      // A copy needs a second signature, over the method, the source header exactly as sent, an
      // empty line and the expiry. It uses the same key and the same expiry as the first.
      if (auto source = signed_headers.find("x-kiv-copy-source"); source != signed_headers.end()) {
        const std::string copy_text = r.method + "\n" + source->second + "\n\n" + std::to_string(exp);
        r.headers.emplace_back("X-Kiv-Copy-Signature",
                               sig::signature_header(exp, sig::signature(r.secret, copy_text), credentials));
      }
    }
    std::string url = "http://127.0.0.1:" + std::to_string(emu_->port()) + "/" + r.bucket;
    // "/" stays as it is in the key, so "dir/a b.txt" is sent as "dir/a%20b.txt". Without a key
    // the URL names the bucket itself.
    if (!r.key.empty()) url += "/" + enc(r.key, true);
    if (!query.empty()) url += "?" + query;
    return raw(r.method, url, std::move(r.headers), r.body);
  }

  // Sends the request as given, without a signature, to any of the three ports.
  Reply raw(std::string method, std::string url, http::Headers headers, std::string body) {
    http::Request request{method, url, std::move(headers), nullptr};
    // PUT and POST get a Content-Length even with nothing to send, as in the control calls that
    // put all they need into the query.
    if (!body.empty() || method == "PUT" || method == "POST") {
      request.headers.emplace_back("Content-Length", std::to_string(body.size()));
      request.body = http::buffers_body({platform::bytes::Bytes::from_string(body)});
    }
    return http::testing::run_coro(context_, exchange(client_, std::move(request)));
  }

  // Goes to the store's port unsigned: the control API asks for a loopback peer, not for a key.
  Reply control(std::string method, std::string target, std::string body = {}) {
    return raw(method, "http://127.0.0.1:" + std::to_string(emu_->port()) + target, {}, body);
  }

  // Returns the reply without judging it, so that the caller can expect a refusal as well as a
  // success.
  Reply put(const std::string& key, const std::string& data, http::Headers h = {},
            const std::string& bucket = "bkt") {
    return send(Req{.method = "PUT", .bucket = bucket, .key = key, .headers = std::move(h), .body = data});
  }
  Reply get(const std::string& key, http::Headers h = {}) {
    return send(Req{.key = key, .headers = std::move(h)});
  }

  // Declared first and so destroyed last, after the client whose exchanges ran on it.
  boost::asio::io_context context_;
  std::unique_ptr<InternalEmulator> emu_;
  std::shared_ptr<http::Client> client_;
};

TEST_F(InternalEmulatorTest, PutGetHeadRangesChecksumsAndConditions) {
  const std::string data = "hello, internal world";
  // The metadata header has an encoded name and value on purpose: the GET below must give both
  // back as sent, not decoded.
  auto p = put("dir/a b.txt", data, {{"Content-Type", "text/plain"}, {"x-kiv-meta-my%20key", "a%2Fb"}});
  ASSERT_EQ(p.status, 200u) << p.body;
  // The checksum headers are decimal numbers, not hex or base64.
  EXPECT_EQ(p.header("x-kiv-hash-crc64ecma"), std::to_string(platform::crc::crc64(data)));
  EXPECT_EQ(p.header("x-kiv-hash-crc32c"), std::to_string(platform::crc::crc32c(data)));

  auto g = get("dir/a b.txt");
  ASSERT_EQ(g.status, 200u);
  EXPECT_EQ(g.body, data);
  EXPECT_EQ(g.header("etag"), p.header("etag"));
  EXPECT_EQ(g.header("content-type"), "text/plain");
  EXPECT_EQ(g.header("x-kiv-meta-my%20key"), "a%2Fb");
  EXPECT_FALSE(g.header("last-modified").empty());

  // The range includes both ends: bytes 7 to 14 are the eight letters of "internal", out of 21
  // bytes.
  auto r = get("dir/a b.txt", {{"Range", "bytes=7-14"}});
  EXPECT_EQ(r.status, 206u);
  EXPECT_EQ(r.body, "internal");
  EXPECT_EQ(r.header("content-range"), "bytes 7-14/" + std::to_string(data.size()));

  // Virtual-host style: the bucket in the host name.
  auto vhost = raw("GET", "http://127.0.0.1:" + std::to_string(emu_->port()) + "/dir/a%20b.txt",
                   {{"Host", "bkt.localhost:" + std::to_string(emu_->port())}, {"X-Kiv-Access", "AK"}}, "");
  // The request names a key in X-Kiv-Access and carries no signature, which the store accepts
  // here.
  EXPECT_EQ(vhost.body, data);

  // HEAD reports the length of the object although no body follows.
  auto h = send(Req{.method = "HEAD", .key = "dir/a b.txt"});
  EXPECT_EQ(h.status, 200u);
  EXPECT_EQ(h.header("content-length"), std::to_string(data.size()));

  struct Case {
    std::string name;
    http::Headers headers;
    unsigned status;
  };
  // The cases run in this order on one object. The first must leave it unchanged, or the tag in
  // the second would no longer match; the second writes the same data again, and the third is
  // refused because the object exists.
  const std::vector<Case> writes = {
      {"if-match of another tag", {{"x-kiv-if-match", "\"nope\""}}, 412},
      {"if-match of the tag", {{"x-kiv-if-match", p.header("etag")}}, 200},
      {"forbid overwrite", {{"x-kiv-forbid-overwrite", "true"}}, 409},
      {"wrong Content-MD5", {{"Content-MD5", "AAAAAAAAAAAAAAAAAAAAAA=="}}, 400},
  };
  for (const auto& c : writes) EXPECT_EQ(put("dir/a b.txt", data, c.headers).status, c.status) << c.name;
  // 1048577 bytes, one more than SetUp allows.
  auto big = put("big", std::string((1 << 20) + 1, 'x'));
  EXPECT_EQ(big.status, 400u);
  EXPECT_EQ(big.header("x-kiv-error-code"), "EntityTooLarge");
}

TEST_F(InternalEmulatorTest, ErrorsCarryTheErrorDocumentAndTheRequestId) {
  auto missing = get("nope");
  ASSERT_EQ(missing.status, 404u);
  // The error travels in the body and in the headers, and the request id must be the same in both.
  const auto doc = missing.json();
  EXPECT_EQ(text_at(doc, {"Success"}), "0");
  EXPECT_EQ(text_at(doc, {"error", "code"}), "404");
  EXPECT_EQ(text_at(doc, {"error", "ec"}), "0017-00000003");
  EXPECT_EQ(text_at(doc, {"error", "request_id"}), missing.header("x-kiv-request-id"));
  EXPECT_FALSE(text_at(doc, {"error", "message"}).empty());

  // An answer to HEAD has no body, so the status has to tell a missing key, and in the next check
  // a missing bucket, by itself.
  auto head = send(Req{.method = "HEAD", .key = "nope"});
  EXPECT_EQ(head.status, 404u);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(send(Req{.method = "HEAD", .bucket = "nob"}).status, 404u);
  // The key does not exist either, so 403 in place of 404 shows that access is checked before the
  // object is looked up.
  auto unsigned_request = send(Req{.key = "nope", .sign = false});
  EXPECT_EQ(unsigned_request.status, 403u);
  // The signature is correct but ended one second ago, so the refusal comes from the expiry alone.
  auto expired = send(Req{.key = "nope", .expires_in = -1});
  EXPECT_EQ(expired.header("x-kiv-error-code"), "SignatureExpired");
  // The signature leaves "timeout" out, so this 400 comes from the bad value and not from a failed
  // signature.
  EXPECT_EQ(send(Req{.key = "x", .query = {{"timeout", "soon"}}}).status, 400u);
}

TEST_F(InternalEmulatorTest, ControlAddsBucketsAndKeysAndMovesTheClock) {
  // The project given here comes back below in a header of the HEAD answer. The second call with
  // the same name shows that a bucket cannot be created twice.
  ASSERT_EQ(control("POST", "/_emulator/buckets?name=later&project=p1").status, 200u);
  EXPECT_EQ(control("POST", "/_emulator/buckets?name=later").status, 400u);
  ASSERT_EQ(control("POST", "/_emulator/keys", R"({"AccessKey":"AK9","SecretKey":"SK9","SecurityToken":"t9"})").status,
            200u);
  // A key stored with a security token needs the token header as well as the signature. The bucket
  // and the key were both added while the emulator was running.
  auto head = send(Req{.method = "HEAD", .bucket = "later", .headers = {{"x-kiv-security-token", "t9"}},
                       .access_key = "AK9", .secret = "SK9"});
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("x-kiv-project-name"), "p1");
  EXPECT_EQ(head.header("x-kiv-bucket-region"), "r1");
  // Two hours on, a signature that expires in one is refused.
  ASSERT_EQ(control("POST", "/_emulator/clock?offset-seconds=7200").status, 200u);
  // The helper signs by the real clock, with an expiry 3600 seconds ahead. The store now stands
  // 7200 seconds ahead and sees a signature that ended an hour ago.
  auto late = send(Req{.method = "HEAD", .bucket = "later", .headers = {{"x-kiv-security-token", "t9"}},
                       .access_key = "AK9", .secret = "SK9"});
  EXPECT_EQ(late.status, 403u);
  EXPECT_EQ(late.header("x-kiv-ec"), "0003-00000002");
  // Zero brings the store back to the real time: the offset is set, not added to the one before.
  ASSERT_EQ(control("POST", "/_emulator/clock?offset-seconds=0").status, 200u);
  EXPECT_EQ(control("POST", "/_emulator/nothing").status, 404u);
}

TEST_F(InternalEmulatorTest, AppendsAtTheObjectLengthOnly) {
  // An append is a POST with an empty "append" parameter and the offset at which the data should
  // start.
  auto append = [&](std::int64_t offset, const std::string& data, const std::string& key = "log") {
    return send(Req{.method = "POST", .key = key, .query = {{"append", ""}, {"offset", std::to_string(offset)}},
                    .body = data});
  };
  // The offset must equal the current length: 0 for a new object, then 3, then 6. Each answer
  // names the next one.
  auto first = append(0, "abc");
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.header("x-kiv-next-append-offset"), "3");
  auto second = append(3, "def");
  ASSERT_EQ(second.status, 200u);
  EXPECT_EQ(second.header("x-kiv-next-append-offset"), "6");
  // The checksum covers the whole object after the append, not just the piece that was sent.
  EXPECT_EQ(second.header("x-kiv-hash-crc64ecma"), std::to_string(platform::crc::crc64("abcdef")));
  // Offset 2 is not the length 6. The refusal still names the right offset, so a client can go on
  // from there, and the GET shows that nothing was written.
  auto wrong = append(2, "x");
  EXPECT_EQ(wrong.status, 409u);
  EXPECT_EQ(wrong.header("x-kiv-next-append-offset"), "6");
  EXPECT_EQ(get("log").body, "abcdef");
  // Offset 1 is the correct length of "p", so the 409 comes from the object having been made by a
  // plain PUT.
  ASSERT_EQ(put("plain", "p").status, 200u);
  EXPECT_EQ(append(1, "q", "plain").status, 409u);
}

TEST_F(InternalEmulatorTest, CopyNamesTheSourceInATwiceEncodedHeaderWithItsOwnSignature) {
  auto p = put("a b/c", "source bytes", {{"x-kiv-meta-k", "v"}}, "hist");
  ASSERT_EQ(p.status, 200u);
  // The version of the first write. The second write below makes it an old one, so the copy has to
  // follow the version id to get these bytes.
  const std::string version = p.header("x-kiv-version-id");
  ASSERT_FALSE(version.empty());
  ASSERT_EQ(put("a b/c", "newer", {}, "hist").status, 200u);
  // The key is encoded first, then the whole path with its query: "a b/c" becomes "a%20b/c" and
  // then "a%2520b%2Fc". With a single encoding, a "?" in a key could not be told from the one
  // before versionId.
  const std::string source = enc("/hist/" + enc("a b/c", true) + "?versionId=" + version, false);
  auto copy = send(Req{.method = "POST", .bucket = "hist", .key = "dst", .query = {{"copyobject", ""}},
                       .headers = {{"x-kiv-copy-source", source}}});
  ASSERT_EQ(copy.status, 200u) << copy.body;
  EXPECT_EQ(copy.header("x-kiv-copy-source-version-id"), version);
  // The copy has the old bytes, not "newer", and takes the source's metadata along.
  auto g = send(Req{.bucket = "hist", .key = "dst"});
  EXPECT_EQ(g.body, "source bytes");
  EXPECT_EQ(g.header("x-kiv-meta-k"), "v");
  // A copy whose source is not signed is refused.
  auto unsigned_copy = send(Req{.method = "POST", .bucket = "hist", .key = "dst2", .query = {{"copyobject", ""}},
                                .sign = false});
  EXPECT_EQ(unsigned_copy.status, 403u);
}

TEST_F(InternalEmulatorTest, MultipartUploadPartsCopiesCompletionAndListing) {
  ASSERT_EQ(put("src", "0123456789").status, 200u);
  auto created = send(Req{.method = "POST", .key = "big/obj", .query = {{"uploads", ""}}});
  ASSERT_EQ(created.status, 200u);
  // All later calls for this upload name it by this id.
  const std::string id = text_at(created.json(), {"payload", "uploadID"});
  ASSERT_FALSE(id.empty());
  auto part = [&](int n, const std::string& data) {
    return send(Req{.method = "PUT", .key = "big/obj",
                    .query = {{"uploadID", id}, {"partNumber", std::to_string(n)}}, .body = data});
  };
  auto p1 = part(1, "hello ");
  ASSERT_EQ(p1.status, 200u);
  EXPECT_EQ(p1.header("x-kiv-hash-crc64ecma"), std::to_string(platform::crc::crc64("hello ")));
  // A part can be copied from an object: offset 2 and size 3 of "0123456789" give "234". The
  // source header is encoded and signed as for a whole copy.
  auto p2 = send(Req{.method = "PUT", .key = "big/obj",
                     .query = {{"uploadID", id}, {"partNumber", "2"}, {"startOffset", "2"}, {"partSize", "3"}},
                     .headers = {{"x-kiv-copy-source", enc("/bkt/src", false)}}});
  ASSERT_EQ(p2.status, 200u) << p2.body;
  // Part numbers start at 1.
  EXPECT_EQ(part(0, "x").status, 400u);

  // An unfinished upload shows up in the bucket's upload listing.
  auto listed = send(Req{.query = {{"uploads", ""}}});
  ASSERT_EQ(listed.status, 200u);
  EXPECT_NE(listed.body.find("\"UploadId\":\"" + id + "\""), std::string::npos) << listed.body;

  // The body lists the parts as number and tag, joined by a colon and separated by commas:
  // "1:tag,2:tag".
  auto complete = [&](const std::string& parts) {
    return send(Req{.method = "POST", .key = "big/obj", .query = {{"uploadID", id}}, .body = parts});
  };
  // A wrong tag or an empty list is refused and leaves the upload open, since the correct
  // completion after them still succeeds.
  EXPECT_EQ(complete("1:" + p1.header("X-Kiv-ETag") + ",2:wrong").status, 400u);
  EXPECT_EQ(complete("").status, 400u);
  auto done = complete("1:" + p1.header("X-Kiv-ETag") + ",2:" + p2.header("X-Kiv-ETag"));
  ASSERT_EQ(done.status, 200u) << done.body;
  // The checksum is that of the joined object "hello 234", not of the last part.
  EXPECT_EQ(done.header("x-kiv-hash-crc64ecma"), std::to_string(platform::crc::crc64("hello 234")));
  EXPECT_EQ(get("big/obj").body, "hello 234");
  // Finished: gone for part uploads and aborts.
  EXPECT_EQ(part(3, "late").status, 404u);
  EXPECT_EQ(send(Req{.method = "DELETE", .key = "big/obj", .query = {{"uploadID", id}}}).status, 404u);
}

TEST_F(InternalEmulatorTest, ListingsPageWithTokensAndFoldCommonPrefixes) {
  // Two keys share the prefix "a/" and two have no slash. The metadata value is encoded, to show
  // that the listing gives it as stored.
  for (const auto* key : {"a/1", "a/2", "b", "c"}) ASSERT_EQ(put(key, key, {{"x-kiv-meta-color", "red%20car"}}).status, 200u);
  auto folded = send(Req{.query = {{"list-type", "2"}, {"delimiter", "/"}, {"fetch-meta", "true"}}});
  ASSERT_EQ(folded.status, 200u);
  EXPECT_NE(folded.body.find(R"("commonPrefix":["a/"])"), std::string::npos) << folded.body;
  EXPECT_NE(folded.body.find(R"("key":"x-kiv-meta-color","value":"red%20car")"), std::string::npos);
  // "b", "c" and the folded prefix "a/" count as one each, which makes 3 for four keys.
  EXPECT_EQ(text_at(folded.json(), {"payload", "keyCount"}), "3");

  std::vector<std::string> seen;
  std::string token;
  // Four pages are expected, one key each. The bound of 10 ends the loop if the listing should
  // keep saying that there is more.
  for (int page = 0; page < 10; ++page) {
    Req r{.query = {{"list-type", "2"}, {"max-keys", "1"}}};
    if (!token.empty()) r.query.emplace_back("continuation-token", token);
    auto reply = send(r);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const auto doc = reply.json();
    for (const auto& o : *doc.find("payload")->find("objects")->as_array()) seen.push_back(*o.find("key")->as_string());
    // The flag ends the paging, not an empty page; the token is read while the flag is true.
    if (text_at(doc, {"payload", "isTruncated"}) != "true") break;
    token = text_at(doc, {"payload", "nextContinuationToken"});
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a/1", "a/2", "b", "c"}));

  // Deleting in a versioned bucket adds a delete marker and keeps the old version. The listing of
  // versions therefore has one object and one marker, and the marker is the latest.
  ASSERT_EQ(put("k", "v1", {}, "hist").status, 200u);
  ASSERT_EQ(send(Req{.method = "DELETE", .bucket = "hist", .key = "k"}).header("x-kiv-delete-marker"), "true");
  auto versions = send(Req{.bucket = "hist", .query = {{"versions", ""}}});
  ASSERT_EQ(versions.status, 200u);
  const auto doc = versions.json();
  ASSERT_EQ(doc.find("payload")->find("objects")->as_array()->size(), 1u);
  ASSERT_EQ(doc.find("payload")->find("deleteMarkers")->as_array()->size(), 1u);
  EXPECT_EQ(text_at((*doc.find("payload")->find("deleteMarkers")->as_array())[0], {"isLatest"}), "true");
}

TEST_F(InternalEmulatorTest, TagsMetadataAndFileStatus) {
  ASSERT_EQ(put("t", "tagged").status, 200u);
  // The tag set that is stored comes back in the same JSON form, byte for byte.
  auto tagged = send(Req{.method = "PUT", .key = "t", .query = {{"tagging", ""}},
                         .body = R"({"tagSet":{"tags":[{"key":"team","value":"a"}]}})"});
  ASSERT_EQ(tagged.status, 200u) << tagged.body;
  EXPECT_EQ(send(Req{.key = "t", .query = {{"tagging", ""}}}).body, R"({"tagSet":{"tags":[{"key":"team","value":"a"}]}})");
  // A tag with an empty key is refused. After the delete, reading the tags gives an empty list and
  // not an error.
  EXPECT_EQ(send(Req{.method = "PUT", .key = "t", .query = {{"tagging", ""}},
                     .body = R"({"tagSet":{"tags":[{"key":"","value":"a"}]}})"}).status, 400u);
  EXPECT_EQ(send(Req{.method = "DELETE", .key = "t", .query = {{"tagging", ""}}}).status, 204u);
  EXPECT_EQ(send(Req{.key = "t", .query = {{"tagging", ""}}}).body, R"({"tagSet":{"tags":[]}})");

  // Changes the headers and the metadata without sending the data again; the size and checksums
  // below are still those of "tagged".
  auto meta = send(Req{.method = "POST", .key = "t", .query = {{"metadata", ""}},
                       .headers = {{"Content-Type", "text/x"}, {"x-kiv-meta-n", "1"}}});
  ASSERT_EQ(meta.status, 200u);
  auto h = send(Req{.method = "HEAD", .key = "t"});
  EXPECT_EQ(h.header("content-type"), "text/x");
  EXPECT_EQ(h.header("x-kiv-meta-n"), "1");

  auto stat = send(Req{.key = "t", .query = {{"stat", ""}}});
  ASSERT_EQ(stat.status, 200u);
  const auto doc = stat.json();
  EXPECT_EQ(text_at(doc, {"Key"}), "t");
  EXPECT_EQ(text_at(doc, {"Size"}), "6");
  EXPECT_EQ(text_at(doc, {"CRC64"}), std::to_string(platform::crc::crc64("tagged")));
  // The field named "CRC32" holds the CRC-32C value, not the more common CRC-32 with another
  // polynomial.
  EXPECT_EQ(text_at(doc, {"CRC32"}), std::to_string(platform::crc::crc32c("tagged")));
  EXPECT_EQ(text_at(doc, {"Type"}), "Normal");
}

TEST_F(InternalEmulatorTest, IdentityTokenTradedForAKeyPairThatSignsLaterRequests) {
  const auto token = sig::spiffe_token("spiffe://example.org/job", unix_now() + 600);
  // Inside this test the name hides the coroutine of the same name. The identity token stands in
  // for a signature, so the request goes unsigned.
  auto exchange = [&](const std::string& t) {
    return send(Req{.query = {{"token", "true"}},
                    .headers = {{"x-kiv-jortoken-with-acp", t}, {"x-kiv-service-name", "svc"}},
                    .sign = false});
  };
  auto pair = exchange(token);
  ASSERT_EQ(pair.status, 200u) << pair.body;
  const auto doc = pair.json();
  const std::string ak = text_at(doc, {"access_key"}), sk = text_at(doc, {"secret_key"});
  ASSERT_FALSE(sk.empty());
  // Written with the fixture's key and read with the exchanged one, which shows that the new pair
  // signs requests the store accepts.
  EXPECT_EQ(put("by-exchanged-key", "x").status, 200u);
  EXPECT_EQ(send(Req{.key = "by-exchanged-key", .access_key = ak, .secret = sk}).status, 200u);
  // The token ended one second ago. The answer is 401, unlike the 403 for an expired signature.
  EXPECT_EQ(exchange(sig::spiffe_token("spiffe://example.org/job", unix_now() - 1)).status, 401u);
  // An identity token serves a plain request too; a signed request cannot exchange.
  EXPECT_EQ(send(Req{.key = "by-exchanged-key", .headers = {{"x-kiv-jortoken-with-acp", token}}, .sign = false}).status,
            200u);
  EXPECT_EQ(send(Req{.query = {{"token", "true"}}}).status, 403u);
  EXPECT_EQ(send(Req{.key = "by-exchanged-key", .headers = {{"X-Kiv-Access", "AK"}}, .sign = false}).status, 200u);

  // The journal never shows signatures or tokens.
  const auto journal = control("GET", "/_emulator/journal").body;
  EXPECT_EQ(journal.find(token), std::string::npos);
  EXPECT_EQ(journal.find("signature="), std::string::npos);
}

TEST_F(InternalEmulatorTest, FaultScriptsShapeTheAnswers) {
  // The object has to exist first, so that a failing GET can be put down to the rule.
  ASSERT_EQ(put("f", "faulty").status, 200u);
  // No service is named, so the rule goes to the store. It has no count either and fires a single
  // time, as the second GET shows.
  ASSERT_EQ(control("POST", "/_emulator/faults",
                    R"({"operation":"GetObject","action":"status","status":503,"headers":{"Retry-After":"2"}})")
                .status,
            200u);
  auto busy = get("f");
  EXPECT_EQ(busy.status, 503u);
  EXPECT_EQ(busy.header("retry-after"), "2");
  // The scripted status comes with the store's usual error document, and the header given in the
  // rule is added to it.
  EXPECT_EQ(text_at(busy.json(), {"error", "code"}), "503");
  EXPECT_EQ(get("f").status, 200u);  // fired once

  ASSERT_EQ(control("POST", "/_emulator/faults", R"({"operation":"GetObject","action":"wrong_checksum"})").status, 200u);
  // The data arrives whole and both checksum headers are wrong, so a client that compares them
  // must notice.
  auto wrong = get("f");
  EXPECT_EQ(wrong.body, "faulty");
  EXPECT_NE(wrong.header("x-kiv-hash-crc64ecma"), std::to_string(platform::crc::crc64("faulty")));
  EXPECT_NE(wrong.header("x-kiv-hash-crc32c"), std::to_string(platform::crc::crc32c("faulty")));

  ASSERT_EQ(control("POST", "/_emulator/faults", R"({"operation":"HeadObject","action":"reset"})").status,
            200u);
  // The connection ends without an answer, which exchange() reports as status 0.
  EXPECT_EQ(send(Req{.method = "HEAD", .key = "f"}).status, 0u);
  ASSERT_EQ(control("POST", "/_emulator/faults", R"({"operation":"GetObject","action":"short_body","after_bytes":2})").status,
            200u);
  // What exchange() makes of a body cut after 2 bytes may be an error text, so the check is just
  // that the full data did not arrive.
  EXPECT_NE(get("f").body, "faulty");
}

TEST_F(InternalEmulatorTest, DiscoveryLookupWithResultHashAndParameterOrder) {
  // One address of each family, and one instance without tags, so that the family filter and the
  // cluster filter each drop exactly one.
  ASSERT_EQ(control("POST", "/_emulator/discovery/services?name=kiv.api.service.lf",
                    R"([{"Host":"10.0.0.1","Port":80,"Tags":{"weight":"7","cluster":"c1"}},
                        {"Host":"::1","Port":81,"Tags":{}}])")
                .status,
            200u);
  const std::string base = "http://127.0.0.1:" + std::to_string(emu_->discovery_port()) + "/v1/lookup/name?";
  // The name service registers itself.
  auto qel = raw("GET", base + "name=kiv.access.qel", {}, "");
  EXPECT_EQ(text_at((*qel.json().as_array())[0], {"Port"}), std::to_string(emu_->name_service_port()));
  // The store's own registration, as a client with default settings asks for it.
  auto store = raw("GET", base + "name=kiv.store&cluster=default", {}, "");
  ASSERT_EQ(store.status, 200u);
  ASSERT_EQ(store.json().as_array()->size(), 1u) << store.body;
  EXPECT_EQ(text_at((*store.json().as_array())[0], {"Port"}), std::to_string(emu_->port()));
  auto all = raw("GET", base + "name=kiv.api.service.lf", {}, "");
  ASSERT_EQ(all.status, 200u);
  const std::string hash = all.header("x-consul-result-hash");
  ASSERT_FALSE(hash.empty());
  EXPECT_EQ(all.json().as_array()->size(), 2u);
  EXPECT_EQ(text_at((*all.json().as_array())[0], {"Tags", "weight"}), "7");
  // Sending the hash back unchanged gives 304 and no body, as the list has not changed since.
  auto same = raw("GET", base + "name=kiv.api.service.lf", {{"X-Consul-Result-Hash", hash}}, "");
  EXPECT_EQ(same.status, 304u);
  EXPECT_TRUE(same.body.empty());
  struct Case {
    std::string query;
    unsigned status;
    std::size_t instances;
  };
  // Statuses and counts follow from the two instances above: v4 keeps one, dual-stack keeps both,
  // cluster c1 keeps one. A filter or a name that matches nothing still gives 200 with an empty
  // array. The 400 cases are a name after addr-family, unique without dual-stack, a limit that is
  // no number, and no name.
  const std::vector<Case> cases = {
      {"name=kiv.api.service.lf&addr-family=v4", 200, 1},
      {"name=kiv.api.service.lf&addr-family=dual-stack&unique=v6", 200, 2},
      {"name=kiv.api.service.lf&cluster=c1&limit=5", 200, 1},
      {"name=kiv.api.service.lf&limit=1", 200, 1},
      {"name=kiv.store&addr-family=v4&cluster=default", 200, 1},
      {"name=kiv.store&cluster=c1", 200, 0},
      {"name=unknown", 200, 0},
      {"addr-family=v4&name=kiv.api.service.lf", 400, 0},
      {"name=kiv.api.service.lf&addr-family=v4&unique=v6", 400, 0},
      {"name=kiv.api.service.lf&limit=x", 400, 0},
      {"", 400, 0},
  };
  // A refused connection, then the agent back on its port.
  ASSERT_EQ(control("POST", "/_emulator/refuse?service=discovery").status, 200u);
  // With the listener closed the client cannot connect, hence status 0.
  EXPECT_EQ(raw("GET", base + "name=kiv.api.service.lf", {}, "").status, 0u);
  ASSERT_EQ(control("POST", "/_emulator/accept?service=discovery").status, 200u);
  // The cases run after the listener was opened again. They use the address taken earlier, so they
  // also show that the port is the same and that the registered services were kept.
  for (const auto& c : cases) {
    auto r = raw("GET", base + c.query, {}, "");
    EXPECT_EQ(r.status, c.status) << c.query;
    if (c.status == 200) {
      // Just the 200 answers are JSON; the refusals are plain text and have no array to count.
      EXPECT_EQ(r.json().as_array()->size(), c.instances) << c.query;
    }
  }
}

TEST_F(InternalEmulatorTest, NameServiceAnswersVersionedInObjectOrPositionalForm) {
  const std::string host = "http://127.0.0.1:" + std::to_string(emu_->name_service_port());
  // The name service checks that this header is there and does not look at its value.
  const http::Headers remote{{"x-kiv-remote-qsn", "-"}};
  // Nothing is stored for the bucket yet, so even a well-formed request gets 404.
  EXPECT_EQ(raw("GET", host + "/qel/GetQSNInfo?bucket=bkt&idc=lf", remote, "").status, 404u);
  auto set = control("POST", "/_emulator/names/buckets?bucket=bkt",
                     R"({"qsn":[{"qsn":"kiv.api","weight":3,"idc":"lf","cluster":"c"}],"endpoint_weight":1})");
  ASSERT_EQ(set.status, 200u);
  // The JSON sets no update_time, so the service chose one and the control call returns it. The
  // lookup below must show the same number.
  const std::string first_version = text_at(set.json(), {"update_time"});
  auto answer = raw("GET", host + "/qel/GetQSNInfo?bucket=bkt&idc=lf", remote, "");
  ASSERT_EQ(answer.status, 200u);
  EXPECT_EQ(text_at(answer.json(), {"qsn_info", "update_time"}), first_version);
  EXPECT_NE(answer.body.find(R"("qsn":"kiv.api")"), std::string::npos) << answer.body;
  // The same two parameters in the other order are refused.
  EXPECT_EQ(raw("GET", host + "/qel/GetQSNInfo?idc=lf&bucket=bkt", remote, "").status, 400u);
  EXPECT_EQ(raw("GET", host + "/qel/GetQSNInfo?bucket=bkt&idc=lf", {}, "").status, 400u);

  auto positional = control("POST", "/_emulator/names/buckets?bucket=bkt",
                            R"({"qsn":[{"qsn":"q2","weight":1,"idc":"i","cluster":"c"}],"form":"array"})");
  ASSERT_EQ(positional.status, 200u);
  // Storing again without a time gives a higher version, by which a client can tell the newer
  // answer.
  EXPECT_GT(std::stoll(text_at(positional.json(), {"update_time"})), std::stoll(first_version));
  // The template path puts service, idc and bucket into the path and reads the same stored answer
  // as the query form.
  auto templated = raw("GET", host + "/obj/kiv-qel-service-marn-tx2/lf/bkt", remote, "");
  ASSERT_EQ(templated.status, 200u);
  // Four brackets open before the first text: the outer pair, the list of entries and the first
  // entry.
  EXPECT_TRUE(templated.body.starts_with(R"([[[["q2",)")) << templated.body;
  // The path has the right shape, but its service name is not in the fixed list.
  EXPECT_EQ(raw("GET", host + "/obj/other-service/lf/bkt", remote, "").status, 404u);

  // The raw text repeats a key and has to arrive byte for byte, so it must not pass through a JSON
  // writer on the way out.
  ASSERT_EQ(control("POST", "/_emulator/names/buckets?bucket=bkt", R"({"raw":"{\"qsn_info\":null,\"qsn_info\":null}"})").status,
            200u);
  EXPECT_EQ(raw("GET", host + "/obj/kiv-qel-service/lf/bkt", remote, "").body, R"({"qsn_info":null,"qsn_info":null})");
}

// Several client threads at once against a store served on several threads.
TEST_F(InternalEmulatorTest, ConcurrentClientsOnSeveralThreads) {
  const auto port = emu_->port();
  std::vector<std::thread> threads;
  // Worker threads count failures and leave the assertion to the main thread. The counter is
  // atomic because four threads may raise it at once.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // t is copied into the lambda, because the loop changes it while the thread is already
    // running; the rest is shared by reference.
    threads.emplace_back([&, t] {
      // Each thread has its own context and client, so the store's side is what the threads share.
      boost::asio::io_context context;
      auto client = http::Client::create({});
      if (!client) {
        ++failures;
        return;
      }
      for (int i = 0; i < 20; ++i) {
        // The thread number is part of the key, as in "c2-7", so the 80 objects are distinct and
        // no thread reads what another wrote.
        const std::string key = "c" + std::to_string(t) + "-" + std::to_string(i);
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/bkt/" + key;
        http::Request put_request{"PUT", url, {{"X-Kiv-Access", "AK"}, {"Content-Length", "1"}},
                                  http::buffers_body({platform::bytes::Bytes::from_string("x")})};
        auto p = http::testing::run_coro(context, exchange(*client, std::move(put_request)));
        auto g = http::testing::run_coro(
            context, exchange(*client, http::Request{"GET", url, {{"X-Kiv-Access", "AK"}}, nullptr}));
        if (p.status != 200 || g.body != "x") ++failures;
      }
    });
  }
  // The threads refer to locals of this test, so they must end before it does, and before the
  // count is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(InternalEmulatorCommandLine, RegionMayBeEmptyForDiscoveredClients) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> region;  // none: refused
  };
  // An empty region given on purpose must stay empty and not turn into the default, while
  // "--region" with no value after it is an error.
  const std::vector<Case> cases = {
      {{}, "cn-local-1"},
      {{"--region", "r1"}, "r1"},
      {{"--service", "kiv.store", "--region", ""}, ""},
      {{"--region"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_command_line(c.args);
    // Compares success with expectation first, so that a refused command line is not read below.
    ASSERT_EQ(parsed.has_value(), c.region.has_value()) << ::testing::PrintToString(c.args);
    if (parsed) {
      EXPECT_EQ(parsed->options.store.auth.region, *c.region) << ::testing::PrintToString(c.args);
    }
  }
}

TEST(InternalEmulatorBinary, ServesTheThreePortsItPrints) {
  // The path of the built program comes from a macro, so this test runs the real executable and
  // not the class.
  const std::string binary = http::testing::find_program({KIV_INTERNAL_EMULATOR_BINARY});
  ASSERT_FALSE(binary.empty());
  http::testing::TempDir dir;
  const std::string out = (dir / "out.txt").string();
  http::testing::Child child({binary, "--print-port", "--threads", "2", "--bucket", "bkt",
                              "--access-key", "AK:SK"},
                             out);
  ASSERT_TRUE(child.running());
  // Waits for all three lines, since the ports are not known before the program has printed them.
  const std::string text = http::testing::wait_for_lines(child, out, 3);
  std::istringstream lines(text);
  // The ports are printed in the order store, discovery, names. A line that is no number leaves 0
  // and fails the checks below.
  int store = 0, discovery = 0, names = 0;
  lines >> store >> discovery >> names;
  ASSERT_GT(store, 0) << text;
  ASSERT_GT(discovery, 0);
  ASSERT_GT(names, 0);
  auto client = http::Client::create({});
  ASSERT_TRUE(client);
  boost::asio::io_context context;
  // A HEAD on the bucket succeeds just if the first port is the store's and both the bucket and
  // the key from the command line were taken over.
  auto r = http::testing::run_coro(
      context, exchange(*client, http::Request{"HEAD", "http://127.0.0.1:" + std::to_string(store) + "/bkt", {{"X-Kiv-Access", "AK"}}, nullptr}));
  EXPECT_EQ(r.status, 200u);
}

}  // namespace
}  // namespace emulator::internal

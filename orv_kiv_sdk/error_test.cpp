/*
 * Pins what KivError shows to its callers, for a client error and for a server error alike:
 * display text, metric label, request URL, copying, cause and debug text. The server cases share
 * one builder that fixes the fields except the status and the ec, so their expected texts differ
 * only in those two. The tests share no state and can run in any order.
 */
#include "orv_kiv_sdk/error.h"

#include <gtest/gtest.h>

namespace orv_kiv_sdk {
namespace {

// The header entry is what the copy test reads back through the map.
KivError server(std::int64_t status, std::string ec) {
  return KivError::server_error({.message = "denied",
                                 .code = "AccessDenied",
                                 .request_id = "rid",
                                 .ec = std::move(ec),
                                 .header = {{"x-kiv-request-id", "rid"}},
                                 .status_code = status});
}

TEST(KivErrorTest, DisplayTexts) {
  struct Case {
    KivError error;
    std::string text;
  };
  // An empty ec drops out of the text together with its label, as the 404 case shows against the
  // 403 case. A status of -1 is printed as it stands.
  const Case cases[] = {
      {KivError::client_error("bad"), "message: bad"},
      {KivError::client_error_with_cause("read failed", KivErrorCauseKind::IoError, "broken pipe"),
       "message: read failed, cause: broken pipe"},
      {server(404, ""), "status_code: 404, code: AccessDenied, request_id: rid, message: denied"},
      {server(403, "0003-00000001"),
       "status_code: 403, code: AccessDenied, request_id: rid, ec: 0003-00000001, message: denied"},
      {server(-1, ""), "status_code: -1, code: AccessDenied, request_id: rid, message: denied"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.format_message(), c.text);
}

TEST(KivErrorTest, MetricLabelOfCauseKinds) {
  EXPECT_EQ(KivError::client_error("x").client_error_kind(), "basic");
  // DefaultError yields the same label as an error without a cause, so the label alone cannot tell
  // the two apart.
  EXPECT_EQ(KivError::client_error_with_cause("x", KivErrorCauseKind::DefaultError, "y")
                .client_error_kind(),
            "basic");
  EXPECT_EQ(KivError::client_error_with_cause("x", KivErrorCauseKind::JsonError, "y")
                .client_error_kind(),
            "json");
  EXPECT_EQ(KivError::client_error_with_cause("x", KivErrorCauseKind::UrlParseError, "y")
                .client_error_kind(),
            "url_parse");
}

TEST(KivErrorTest, RequestUrlReplacedOnBothVariants) {
  auto client = KivError::client_error("x");
  client.set_request_url("http://a/b");
  EXPECT_EQ(client.request_url(), "http://a/b");
  auto srv = server(500, "");
  srv.set_request_url("http://c/d");
  EXPECT_EQ(srv.server()->request_url, "http://c/d");
  // The URL is stored in the error but must not leak into the display text.
  EXPECT_EQ(srv.format_message().find("http://"), std::string::npos);
}

TEST(KivErrorTest, CopyIsDeepAndSurvivesTheOriginal) {
  // The optional lets the test destroy the original before the copy is read, so the copy has to
  // own its header map and texts.
  std::optional<KivError> original = server(500, "ec");
  KivError copy = *original;
  original.reset();
  EXPECT_EQ(copy.server()->header.at("x-kiv-request-id"), "rid");
  EXPECT_EQ(copy, server(500, "ec"));
}

TEST(KivErrorTest, SourceIsTheCause) {
  EXPECT_EQ(KivError::client_error("x").source(), nullptr);
  auto e = KivError::client_error_with_cause("x", KivErrorCauseKind::IoError, "disk");
  ASSERT_NE(e.source(), nullptr);
  EXPECT_EQ(e.source()->text, "disk");
  // A null source covers both a client error without a cause and a server error.
  EXPECT_EQ(server(1, "").source(), nullptr);
}

TEST(KivErrorTest, DebugRendering) {
  // Texts appear in quotes, the cause as Some with its kind or as None, and an unset URL still
  // shows as an empty pair of quotes.
  EXPECT_EQ(KivError::client_error_with_cause("m", KivErrorCauseKind::IoError, "t").debug_string(),
            "KivClientError { message: \"m\", cause: Some(IoError(\"t\")), request_url: \"\" }");
  EXPECT_EQ(KivError::client_error("m").debug_string(),
            "KivClientError { message: \"m\", cause: None, request_url: \"\" }");
}

}  // namespace
}  // namespace orv_kiv_sdk

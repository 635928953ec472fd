// multipart/form-data read in place: what pages and curl send, and what a
// hostile or broken body must not make of a form.
#include <gtest/gtest.h>

#include <string>

#include "helper/http/form.hpp"

using quelvar::http::Form;

namespace {

// In the body each delimiter is this boundary with two dashes in front, "--XyZ", as the helpers
// below write it.
const char* CT = "multipart/form-data; boundary=XyZ";

// The final CRLF belongs to the delimiter that follows, not to the value, so text_part("pin", "1")
// must read back as "1".
std::string text_part(const std::string& name, const std::string& value) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}
std::string file_part(const std::string& name, const std::string& filename, const std::string& data,
                      const std::string& type = "application/pdf") {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename +
         "\"\r\nContent-Type: " + type + "\r\n\r\n" + data + "\r\n";
}
// The two dashes after the boundary close the form. Without this line a body counts as cut off and
// yields no parts.
const std::string END = "--XyZ--\r\n";

}  // namespace

// The content is built with an explicit length because a plain C string would stop at the NUL.
TEST(Form, ReadsTextAndFilePartsAsViewsIntoTheBody) {
  // Binary content with NULs, CRLFs and the boundary text not at a line start.
  const std::string pdf = std::string("%PDF-1.7\r\n\0binary\r\nx--XyZ\r\n\r\n-", 29);
  const std::string body = text_part("pin", " 1234 ") + file_part("file", "contrato.pdf", pdf) + END;
  Form form = Form::parse(body, CT);
  ASSERT_EQ(form.parts().size(), 2u);
  EXPECT_EQ(form.text_or_empty("pin"), " 1234 ");  // never trimmed here
  const auto* file = form.file("file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->filename, "contrato.pdf");
  EXPECT_EQ(file->content_type, "application/pdf");
  EXPECT_EQ(std::string(file->data), pdf);
  // Both ends of the data must lie inside body, which proves that nothing was copied. The body
  // therefore has to outlive the form and stay unchanged while parts are in use.
  EXPECT_GE(file->data.data(), body.data());
  EXPECT_LE(file->data.data() + file->data.size(), body.data() + body.size());
}

TEST(Form, FileAndTextPartsAreToldApart) {
  // A field sent as text is no file, and a file is no text field; a part with
  // only a Content-Type, or an empty filename, still counts as a file.
  const std::string body = text_part("file", "not a file") +
                           "--XyZ\r\nContent-Disposition: form-data; name=\"logo\"\r\nContent-Type: image/png\r\n\r\n"
                           "PNG\r\n" +
                           file_part("doc", "", "x") + END;
  Form form = Form::parse(body, CT);
  EXPECT_EQ(form.file("file"), nullptr);
  EXPECT_EQ(form.text_or_empty("file"), "not a file");
  ASSERT_NE(form.file("logo"), nullptr);
  ASSERT_NE(form.file("doc"), nullptr);
  EXPECT_EQ(form.file("doc")->filename, "");
  EXPECT_FALSE(form.text("doc").has_value());
  // text() tells an absent field from an empty one, whereas text_or_empty() gives "" for both.
  EXPECT_FALSE(form.text("absent").has_value());
  EXPECT_EQ(form.text_or_empty("absent"), "");
}

// Header names, the form-data word and parameter names match in any case, and the boundary may be
// quoted and follow other parameters. Inside a quoted filename, a backslash and quote stand for
// the quote alone.
TEST(Form, EmptyValuesPreamblesQuotedBoundariesAndHeaderCase) {
  const std::string body = "preamble to be ignored\r\n" + text_part("a", "") +
                           "--XyZ\r\ncontent-disposition: FORM-DATA; NAME=\"b\"; filename=\"se\\\"cret.txt\"\r\n\r\n"
                           "\r\n\r\n" +
                           END;
  Form form = Form::parse(body, "Multipart/Form-Data; charset=utf-8; boundary=\"XyZ\"");
  ASSERT_EQ(form.parts().size(), 2u);
  EXPECT_EQ(form.text("a").value(), "");
  ASSERT_NE(form.file("b"), nullptr);
  EXPECT_EQ(form.file("b")->filename, "se\"cret.txt");
  // Two CRLFs follow the part's head: the first is the data, the second belongs to the closing
  // delimiter.
  EXPECT_EQ(form.file("b")->data, "\r\n");
}

// A repeated name neither replaces nor extends the earlier value.
TEST(Form, FirstPartOfANameWins) {
  const std::string body = text_part("pin", "first") + text_part("pin", "second") + END;
  EXPECT_EQ(Form::parse(body, CT).text_or_empty("pin"), "first");
}

// One defect empties the whole form, even where a sound part follows it, as in the row with
// garbage after the boundary. Callers never get half a form.
TEST(Form, WhatIsNotAFormGivesAnEmptyForm) {
  const std::string good = text_part("pin", "1") + END;
  struct Case {
    const char* what;
    // Holds its own copy of the body, so the text is still there while the parsed form's views are
    // checked.
    std::string body;
    std::string content_type;
  } cases[] = {
      {"JSON body", "{\"pin\": \"1\"}", "application/json"},
      {"url-encoded", "pin=1", "application/x-www-form-urlencoded"},
      {"no boundary", good, "multipart/form-data"},
      {"other boundary", good, "multipart/form-data; boundary=Other"},
      {"never closed", text_part("pin", "1"), CT},
      {"cut inside a part", good.substr(0, 30), CT},
      {"part without disposition", "--XyZ\r\nContent-Type: text/plain\r\n\r\nx\r\n" + END, CT},
      {"part without any head", "--XyZ\r\n\r\nx\r\n" + END, CT},
      {"head line without colon", "--XyZ\r\nContent-Disposition form-data\r\n\r\nx\r\n" + END, CT},
      {"attachment disposition", "--XyZ\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n" + END, CT},
      {"garbage after boundary", "--XyZgarbage\r\n" + good, CT},
      {"empty body", "", CT},
      {"head too long", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\nX: " + std::string(20000, 'a') +
                            "\r\n\r\nx\r\n" + END,
       CT},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(Form::parse(c.body, c.content_type).parts().empty()) << c.what;
  }
}

// Too many parts reject the form outright; it is not cut down to the first ones. The test shows
// that 300 is over the limit, not where the limit lies.
TEST(Form, ManyPartsAreBounded) {
  std::string body;
  for (int i = 0; i < 300; ++i) body += text_part("p" + std::to_string(i), "v");
  body += END;
  EXPECT_TRUE(Form::parse(body, CT).parts().empty());
}

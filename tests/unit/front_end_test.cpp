// The front end in box mode (a tree in memory) and in directory mode (the
// directory "www" of the working directory).
#include "api/front_end.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace hallorn::api {
namespace {

namespace fs = std::filesystem;

constexpr char kPage[] = "<!DOCTYPE html><title>page</title>";
constexpr char kSheet[] = "body{color:red}";
constexpr char kScript[] = "console.log(1)";

struct Reply {
  int code = 0;
  http::Header header;
  std::string body;
};

// The raw target goes through SplitTarget, so a case can hold queries and percent-escapes just as
// a client sends them.
Reply Serve(const http::Handler& h, const std::string& target,
            const std::string& method = "GET") {
  http::Request r;
  r.method = method;
  r.target = target;
  http::SplitTarget(r);
  http::ResponseRecorder w;
  h(r, w);
  w.Finish();
  return {w.code(), w.result_header(), w.body()};
}

struct Case {
  std::string method;
  std::string target;
  int code;
  std::string body;
  std::string content_type;  // not checked when empty
  std::string location;      // checked for 301
};

// Runs all cases against one handler, so no case may depend on state left by another. An empty
// content type means that it isn't checked, whereas the body is compared even when empty, except
// for redirects.
void Check(const http::Handler& h, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply r = Serve(h, c.target, c.method);
    EXPECT_EQ(r.code, c.code);
    // A redirect is judged by its Location; its body is left open.
    if (c.code != 301) {
      EXPECT_EQ(r.body, c.body);
    }
    if (!c.content_type.empty()) {
      EXPECT_EQ(r.header.Get("Content-Type"), c.content_type);
    }
    if (c.code == 301) {
      EXPECT_EQ(r.header.Get("Location"), c.location);
    }
  }
}

const std::string kHtml = "text/html; charset=utf-8";
const std::string kCss = "text/css; charset=utf-8";
const std::string kJs = "text/javascript; charset=utf-8";
const std::string k404 = "404 page not found\n";

TEST(BoxFrontEnd, PageForRoutesFilesForDottedTargets) {
  // Static, so that the entries outlive the handler built from them.
  static const std::vector<http::MemoryFileSystem::Entry> files = {
      {"index.html", kPage},
      {"css/app.2066af5b.css", kSheet},
      {"js/app.577cc3f9.js", kScript},
  };
  http::Handler h =
      MakeBoxFrontEnd(std::make_shared<http::MemoryFileSystem>(files, 1));
  // A target without a dot gets the page, whatever its method and even if it names a folder such
  // as /css. With a dot anywhere it goes to the file server: /css?v=1.2 qualifies through its
  // query and is redirected to css/?v=1.2, while a missing /js/no-such.js is a real 404.
  Check(h, {
               {"GET", "/settings/network", 200, kPage, kHtml, ""},
               {"GET", "/api/no-such-route", 200, kPage, kHtml, ""},
               {"PUT", "/api/sipphone", 200, kPage, kHtml, ""},
               {"GET", "/js/no-such", 200, kPage, kHtml, ""},
               {"GET", "/js/no-such.js", 404, k404, "", ""},
               {"GET", "/css/app.2066af5b.css", 200, kSheet, kCss, ""},
               {"GET", "/js/app.577cc3f9.js", 200, kScript, kJs, ""},
               // A dot in the query is enough to reach the file server.
               {"GET", "/?lang=1.0", 200, kPage, kHtml, ""},
               {"GET", "/index.html", 301, "", "", "./"},
               {"GET", "/css", 200, kPage, kHtml, ""},
               {"GET", "/css?v=1.2", 301, "", "", "css/?v=1.2"},
           });
  // Only the file server dates its replies.
  EXPECT_FALSE(Serve(h, "/settings").header.Has("Last-Modified"));
  // The same page as above, but its dot sends it through the file server, which adds the date.
  EXPECT_TRUE(Serve(h, "/?lang=1.0").header.Has("Last-Modified"));
}

TEST(BoxFrontEnd, CompiledInTreeHasThePage) {
  std::optional<std::string_view> page = EmbeddedBox()->Find("index.html");
  // Stops the test here if the page is missing, since the lines below dereference it.
  ASSERT_TRUE(page);
  Reply r = Serve(MakeFrontEnd(true), "/settings/network");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, *page);
  // Without this an empty page and an empty reply would pass as equal.
  EXPECT_FALSE(page->empty());
}

// Directory mode runs in a scratch working directory holding www/ and a
// secret file beside it.
class DirFrontEnd : public testing::Test {
 protected:
  void SetUp() override {
    // Saved before the change below, for TearDown to return to.
    old_cwd_ = fs::current_path();
    dir_ =
        fs::temp_directory_path() / ("hallorn-www-" + std::to_string(getpid()));
    for (const char* d : {"www/js", "www/docs", "www/app"}) {
      fs::create_directories(dir_ / d);
    }
    std::ofstream(dir_ / "www/index.html") << kPage;
    std::ofstream(dir_ / "www/js/app.577cc3f9.js") << kScript;
    // docs has no index page and so gets a listing, while app has one that is served in its place.
    std::ofstream(dir_ / "www/docs/a.txt") << "a";
    std::ofstream(dir_ / "www/app/index.html") << "app page";
    std::ofstream(dir_ / "secret") << "secret";
    // Directory mode finds "www" relative to the working directory, so this must happen before the
    // handler is made and hold while it serves.
    fs::current_path(dir_);
    handler_ = MakeFrontEnd(false);
  }
  void TearDown() override {
    // Leave the directory before deleting it; otherwise the process would stand in a folder that
    // no longer exists, and the next SetUp could not read its current path.
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }

  fs::path old_cwd_;
  fs::path dir_;
  http::Handler handler_;
};

TEST_F(DirFrontEnd, FilesFromWwwPageForEverythingElse) {
  const std::string listing =
      "<!doctype html>\n<meta name=\"viewport\" "
      "content=\"width=device-width\">\n<pre>\n<a href=\"a.txt\">a.txt</a>\n"
      "</pre>\n";
  // Where the path exists under www the file server answers, with its listing and its redirects:
  // /docs?a=b leads to docs/?a=b. Otherwise the page is sent with 200. Paths that climb with dots
  // are refused with 400 before either, also when the dots or slashes are percent-encoded.
  Check(handler_,
        {
            {"GET", "/settings/network", 200, kPage, kHtml, ""},
            {"GET", "/js/app.577cc3f9.js", 200, kScript, kJs, ""},
            // Unlike box mode, a missing file is an application route.
            {"GET", "/js/no-such.js", 200, kPage, kHtml, ""},
            {"GET", "/js/app.577cc3f9.js/more", 200, kPage, kHtml, ""},
            {"GET", "/", 200, kPage, kHtml, ""},
            {"GET", "/?lang=1.0", 200, kPage, kHtml, ""},
            {"GET", "/app/", 200, "app page", "", ""},
            {"GET", "/docs/", 200, listing, kHtml, ""},
            {"GET", "/docs?a=b", 301, "", "", "docs/?a=b"},
            {"GET", "/index.html", 301, "", "", "./"},
            {"GET", "/app/index.html", 301, "", "", "./"},
            // The page's own redirect rule holds for missing paths too.
            {"GET", "/nothing/index.html?x=1", 301, "", "", "./?x=1"},
            // Nothing outside www, however the dots are written.
            {"GET", "/../secret", 400, "invalid URL path\n", "", ""},
            {"GET", "/%2e%2e/secret", 400, "invalid URL path\n", "", ""},
            {"GET", "/js/..%2f..%2fsecret", 400, "invalid URL path\n", "", ""},
        });
}

TEST_F(DirFrontEnd, StatFailureIsAPlainTextError) {
  // Longer than the 255 bytes that common file systems allow for one name, so stat fails with an
  // error other than "not found" and the page is not sent in its place.
  std::string name(300, 'n');
  Reply r = Serve(handler_, "/" + name);
  EXPECT_EQ(r.code, 500);
  // The path in the message is relative, just as the handler looked it up.
  EXPECT_EQ(r.body, "stat www/" + name + ": file name too long\n");
  EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(DirFrontEnd, MissingPageIsNotFound) {
  // Removed after SetUp has built the handler, so the 404 shows that the page is read for each
  // request and not kept from the start.
  fs::remove(dir_ / "www/index.html");
  EXPECT_EQ(Serve(handler_, "/settings").code, 404);
}

}  // namespace
}  // namespace hallorn::api

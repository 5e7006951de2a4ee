/*
 * Serves the web pages, either from the tree embedded in the program or from a directory on disk.
 * Both handlers pass files to a file server and answer application routes with the index page, but
 * they tell the two apart differently: the embedded one looks for a dot in the request target, the
 * other looks at the disk.
 */
#include "api/front_end.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "api/respond.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "http/router.hpp"
#include "www/box.hpp"

namespace hallorn::api {

std::shared_ptr<const http::MemoryFileSystem> EmbeddedBox() {
  // Built on the first call and shared by the later ones; a static local is initialised once even
  // when threads race.
  static const std::shared_ptr<const http::MemoryFileSystem> box = [] {
    const www::EmbeddedTree& tree = www::Box();
    if (tree.name != kEmbeddedBoxName) {
      LogFatal("front end: no embedded tree %s", kEmbeddedBoxName);
    }
    std::vector<http::MemoryFileSystem::Entry> files;
    files.reserve(tree.files.size());
    for (const www::EmbeddedFile& f : tree.files) {
      files.push_back({std::string(f.name), f.data});
    }
    return std::make_shared<const http::MemoryFileSystem>(files, tree.mod_time);
  }();
  return box;
}

http::Handler MakeBoxFrontEnd(std::shared_ptr<const http::MemoryFileSystem> box,
                              std::string index_path) {
  // A view into the box, so the box's contents must live as long as the handler. An index_path
  // that is not in the box gives an empty page.
  std::string_view page = box->Find(index_path).value_or("");
  http::Handler files = http::FileServer(box);
  return [page, files = std::move(files)](http::Request& r,
                                          http::ResponseWriter& w) {
    // No dot anywhere in path or query: an application route, not a file.
    if (r.target.find('.') == std::string::npos) {
      if (!w.header().Has("Content-Type")) {
        w.header().Set("Content-Type", "text/html; charset=utf-8");
      }
      w.WriteHeader(200);
      w.Write(page);
      return;
    }
    files(r, w);
  };
}

http::Handler MakeDirFrontEnd(std::string static_path, std::string index_path) {
  http::Handler files =
      http::FileServer(std::make_shared<http::DirFileSystem>(static_path));
  // Built ahead of the captures below, which move static_path away.
  std::string index_file = static_path + "/" + index_path;
  return
      [static_path = std::move(static_path), index_file = std::move(index_file),
       files = std::move(files)](http::Request& r, http::ResponseWriter& w) {
        std::string url;
        if (!http::UnescapePath(r.path, &url)) {
          PlainError(w, "invalid URL escape in " + r.path, 400);
          return;
        }
        // Rooted and cleaned first, so ".." cannot leave the directory.
        std::string path = http::CleanPath("/" + url);
        // A regular file asked for with a trailing slash would fail the stat with ENOTDIR and get
        // the index page; "/app.js/" becomes "/app.js" here.
        if (path.size() > 1 && path.back() == '/') path.pop_back();
        std::string full = path == "/" ? static_path : static_path + path;
        struct stat st;
        if (stat(full.c_str(), &st) != 0) {
          int err = errno;
          // A file where a directory was expected also means nothing is there.
          if (err == ENOENT || err == ENOTDIR) {
            http::ServeFile(r, w, index_file);
          } else {
            PlainError(w, "stat " + full + ": " + ErrnoText(err), 500);
          }
          return;
        }
        files(r, w);
      };
}

http::Handler MakeFrontEnd(bool embed) {
  if (embed) return MakeBoxFrontEnd(EmbeddedBox());
  // A relative path, so it depends on the working directory of the process.
  return MakeDirFrontEnd("www");
}

}  // namespace hallorn::api

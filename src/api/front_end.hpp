// The web front end (`spaHandler`): a single-page application served for
// every path the API and the ONVIF proxy do not take. Paths that name no
// file get the page itself, so the application's own routes load directly.
#pragma once

#include <memory>
#include <string>

#include "http/file_server.hpp"
#include "http/message.hpp"

namespace hallorn::api {

// Name under which the compiled-in tree is registered.
inline constexpr char kEmbeddedBoxName[] = "../../deployments/www";

// The front end of the service: the compiled-in tree when `embed` is true,
// else the directory "www" of the working directory; "index.html" is the
// page.
http::Handler MakeFrontEnd(bool embed);

// Box mode over any tree: a target without "." gets the page, anything
// else goes to the file server.
http::Handler MakeBoxFrontEnd(std::shared_ptr<const http::MemoryFileSystem> box,
                              std::string index_path = "index.html");

// Directory mode: the file server over `static_path`, and its page for
// paths where nothing exists.
http::Handler MakeDirFrontEnd(std::string static_path,
                              std::string index_path = "index.html");

// The compiled-in tree; the program cannot run without it.
std::shared_ptr<const http::MemoryFileSystem> EmbeddedBox();

}  // namespace hallorn::api

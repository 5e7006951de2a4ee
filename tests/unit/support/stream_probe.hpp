// A streamed reply whose second piece is written only after the client has
// read the first: proves that pieces reach the client while the handler is
// still running.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>

#include "http/message.hpp"

namespace hallorn::testing_support {

struct StreamProbe {
  // The lines written are "<word> 1\n" and "<word> 2\n".
  explicit StreamProbe(std::string word = "ping") : word(std::move(word)) {}

  // The handler: the first piece, a wait for the client, the second piece.
  http::Handler MakeHandler() {
    return [this](http::Request&, http::ResponseWriter& w) {
      w.header().Set("Content-Type", "text/plain");
      w.Write(word + " 1\n");
      w.Flush();
      if (first_arrived.get_future().wait_for(std::chrono::seconds(5)) !=
          std::future_status::ready) {
        handler_waited_in_vain = true;
      }
      w.Write(word + " 2\n");
      w.Flush();
    };
  }

  // Runs the client command, reading its output line by line, and returns
  // everything it printed.
  std::string ReadStream(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char line[1024];
    bool signalled = false;
    while (pipe && fgets(line, sizeof line, pipe)) {
      out += line;
      if (!signalled && std::string(line) == word + " 1\n") {
        first_arrived.set_value();
        signalled = true;
      }
    }
    if (pipe) pclose(pipe);
    if (!signalled) first_arrived.set_value();
    return out;
  }

  std::string word;
  std::promise<void> first_arrived;
  std::atomic<bool> handler_waited_in_vain = false;
};

}  // namespace hallorn::testing_support

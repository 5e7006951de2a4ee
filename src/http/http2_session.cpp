// HTTP/2 connections over TLS, framed by nghttp2: every read is fed to
// nghttp2_session_mem_recv, and one flush loop copies nghttp2's output into
// a buffer with one write in flight. A request is admitted by the router
// once its headers are in; a buffered request is handled once its stream
// ends, a streamed one at once. The handler's reply comes back through
// deferred data providers that are resumed on the connection's strand. Flow
// control windows are opened only as bodies are taken, so a slow handler
// slows its client down.
#include <nghttp2/nghttp2.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include "common/log.hpp"
#include "common/text.hpp"
#include "http/http_date.hpp"
#include "http/sessions.hpp"

namespace hallorn::http {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;

// Bytes gathered from nghttp2 before a write starts.
constexpr size_t kWriteChunk = 64 << 10;
// Advertised to the client as the initial window of each stream. For a streamed body it bounds
// what can pile up unread: the client may send 1 MiB beyond what the handler has taken, because
// stream credit comes back only through BodyTaken.
constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnectionWindow = 4 << 20;

// Touches ASCII letters alone, whatever the locale. HTTP/2 field names must be lower case, while
// handlers may set them in any case.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Fields that describe the connection and are not allowed on HTTP/2.
bool ConnectionSpecific(std::string_view lower_name, std::string_view value) {
  // The name must already be lowered, as MakeFields does. "te: trailers" passes because HTTP/2
  // allows that one value.
  return lower_name == "connection" || lower_name == "keep-alive" ||
         lower_name == "proxy-connection" ||
         lower_name == "transfer-encoding" || lower_name == "upgrade" ||
         (lower_name == "te" && value != "trailers");
}

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  // Reading bytes as unsigned makes 0x80 and above compare as large values, so they are refused
  // along with controls, space and DEL. Refusing ':' keeps a handler's header from posing as a
  // pseudo field such as ":status".
  for (unsigned char c : name) {
    if (c <= ' ' || c == ':' || c >= 0x7F) return false;
  }
  return true;
}

// State of one stream. The gate is shared with the handler's thread; the
// rest lives on the connection's strand.
struct Stream {
  int32_t id = 0;
  // The request must arrive by then; once dispatched, the reply.
  std::chrono::steady_clock::time_point deadline;
  Request request;
  // HTTP/2 clients may split the cookie header into several fields; AdmitHead joins them again.
  std::vector<std::string> cookies;
  size_t header_bytes = 0;
  // Set once the head is admitted.
  const RouteTarget* target = nullptr;
  std::unique_ptr<Exchange> exchange;  // until dispatched
  std::shared_ptr<BodyPipe> pipe;      // streamed bodies
  uint64_t body_bytes = 0;
  bool dispatched = false;
  bool rejected = false;  // answered from its head; the body is dropped
  // Posted tasks keep a Stream alive after it has left the map, so they test this flag before
  // using its id with nghttp2.
  bool closed = false;
  // Reply body not yet taken by nghttp2.
  std::string out;
  // Start of the unsent part of out. AppendBody removes the sent prefix lazily instead of on each
  // read.
  size_t out_offset = 0;
  bool has_provider = false;
  bool eof = false;
  // Set when ReadBody had nothing to give. nghttp2 will not call it again for this stream until
  // Resume.
  bool deferred = false;
  OutputGate gate;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// The nghttp2 session, the stream map and the flags are touched on the connection's strand without
// locks; other threads get in by posting to the executor. Each pending read, write, timer and post
// holds a shared pointer, so the object outlives them, and closed_ turns late arrivals into
// no-ops.
class Http2Session final : public Connection,
                           public std::enable_shared_from_this<Http2Session> {
 public:
  Http2Session(TlsStream stream, std::shared_ptr<ServerCore> core,
               Endpoints endpoints)
      : stream_(std::move(stream)),
        core_(std::move(core)),
        endpoints_(std::move(endpoints)),
        idle_timer_(stream_.get_executor()),
        write_timer_(stream_.get_executor()),
        deadline_timer_(stream_.get_executor()) {}

  ~Http2Session() override {
    // Still null when Start gave up before nghttp2 created the session.
    if (session_) nghttp2_session_del(session_);
    // Repeats the call in Fail when the connection ended there; Start's own failure path does not
    // go through Fail.
    core_->RemoveConnection(this);
  }

  void Start() {
    if (!core_->AddConnection(shared_from_this()) || !InitSession()) {
      beast::get_lowest_layer(stream_).close();
      return;
    }
    // From here this class's own idle, write and deadline timers replace the timeout of the
    // underlying TCP stream.
    beast::get_lowest_layer(stream_).expires_never();
    ArmIdleTimer();
    // Sends the SETTINGS queued by InitSession, which must be the server's first frame, without
    // waiting for the client to speak.
    DoFlush();
    DoRead();
  }

  void Abort() override {
    // Posted because the caller may be on another thread. The empty error code closes the
    // connection without a log line.
    net::post(stream_.get_executor(),
              [self = shared_from_this()] { self->Fail({}); });
  }

  void Drain() override {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      self->draining_ = true;
      self->MaybeFinishDrain();
    });
  }

  // A handler of this connection has returned (posted by its sink).
  void HandlerDone() {
    // Pairs with the increment in Dispatch. It runs when the sink is destroyed, not when the
    // stream closes, so a reset stream keeps its slot while its handler still works.
    if (running_ > 0) --running_;
  }

  // A streamed body's handler took `n` bytes: let the client send more.
  void BodyTaken(int32_t id, size_t n) {
    if (closed_ || n == 0) return;
    // Returns stream credit alone, since OnDataChunk gave back the connection's share on arrival.
    // The stream may have closed before this post ran, hence the lookup.
    if (Find(id)) nghttp2_session_consume_stream(session_, id, n);
    DoFlush();
  }

  // The handler's reply, called on the strand in the order the handler's
  // thread posted them.
  void SubmitResponse(const std::shared_ptr<Stream>& s, const Fields& fields,
                      bool body_follows) {
    if (closed_ || s->closed) return;
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (const auto& [name, value] : fields) {
      // Without the no-copy flags nghttp2 copies names and values during the submit call, so these
      // pointers into fields need to last no longer than that.
      nva.push_back(
          {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
           reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())),
           name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    // A raw pointer is enough: streams_ owns the Stream until OnStreamClose, after which nghttp2
    // no longer reads from the provider, and DoFlush does nothing once Fail has cleared the map.
    provider.source.ptr = s.get();
    provider.read_callback = &Http2Session::ReadBody;
    // With no body the provider is null and nghttp2 ends the stream with the HEADERS frame;
    // AppendBody and EndBody then ignore the stream.
    s->has_provider = body_follows;
    int rv = nghttp2_submit_response(session_, s->id, nva.data(), nva.size(),
                                     body_follows ? &provider : nullptr);
    if (rv != 0) {
      LogDebug("http2 submit response: %s", nghttp2_strerror(rv));
      // Makes the sink's next Reserve fail, so the handler stops producing a body that has nowhere
      // to go.
      s->gate.Close();
    }
    DoFlush();
  }

  void AppendBody(const std::shared_ptr<Stream>& s, std::string bytes) {
    if (closed_ || s->closed || !s->has_provider) return;
    // Drops the sent prefix once it is at least half the buffer, so an erase moves no more bytes
    // than were already sent. With 100 bytes held, an offset of 50 compacts and moves 50; an
    // offset of 40 waits.
    if (s->out_offset > 0 && s->out_offset * 2 >= s->out.size()) {
      s->out.erase(0, s->out_offset);
      s->out_offset = 0;
    }
    s->out += bytes;
    Resume(*s);
  }

  void EndBody(const std::shared_ptr<Stream>& s) {
    if (closed_ || s->closed || !s->has_provider) return;
    s->eof = true;
    // Needed even with no bytes left: a deferred provider must be asked once more so that ReadBody
    // can return 0 bytes with the EOF flag.
    Resume(*s);
  }

  void ResetStream(const std::shared_ptr<Stream>& s) {
    if (closed_ || s->closed) return;
    // An error code, not a normal end, tells the client that a partly sent reply is incomplete.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id,
                              NGHTTP2_INTERNAL_ERROR);
    DoFlush();
  }

  net::any_io_executor executor() { return stream_.get_executor(); }

 private:
  bool InitSession() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks,
                                                            &OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks,
                                                              &OnDataChunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks,
                                                         &OnFrameRecv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks,
                                                           &OnStreamClose);
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
      nghttp2_session_callbacks_del(callbacks);
      return false;
    }
    // Windows open as bodies are consumed, not as they arrive.
    nghttp2_option_set_no_auto_window_update(option, 1);
    // Stores this as the user data that Self casts back in the callbacks. nghttp2 copies the
    // callbacks and options, so both can be freed straight after, whether or not the call worked.
    int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;
    const ServerOptions& options = core_->options();
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS,
         options.max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, options.max_header_bytes},
    };
    rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings,
                                 std::size(settings));
    if (rv == 0) {
      // SETTINGS cannot change the connection's window, so stream 0 is raised separately; this
      // queues a WINDOW_UPDATE behind the settings.
      rv = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                                 kConnectionWindow);
    }
    return rv == 0;
  }

  static Http2Session& Self(void* user_data) {
    return *static_cast<Http2Session*>(user_data);
  }

  // Null once the stream has closed. The raw pointer holds only until the map entry is erased.
  Stream* Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame,
                            void* user_data) {
    // Trailers also arrive as HEADERS but in another category; they must keep the existing Stream
    // instead of replacing it.
    if (frame->hd.type != NGHTTP2_HEADERS ||
        frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      return 0;
    }
    Http2Session& self = Self(user_data);
    auto s = std::make_shared<Stream>();
    s->id = frame->hd.stream_id;
    // Fixed when the request begins and not extended by later data, so a client trickling its body
    // cannot hold the stream open. Dispatch replaces it.
    s->deadline =
        std::chrono::steady_clock::now() + self.core_->options().read_timeout;
    self.streams_[s->id] = std::move(s);
    self.idle_timer_.cancel();
    self.ArmDeadlineTimer();
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame,
                      const uint8_t* name_data, size_t name_size,
                      const uint8_t* value_data, size_t value_size, uint8_t,
                      void* user_data) {
    Http2Session& self = Self(user_data);
    Stream* s = self.Find(frame->hd.stream_id);
    // A streamed request can be dispatched before its trailers arrive. Its Request has been moved
    // away by then, so late fields are ignored.
    if (!s || s->dispatched) return 0;
    // The 32 bytes per field follow HTTP/2's own measure of header list size, the one behind the
    // limit advertised in SETTINGS. ":path" with value "/" counts 5 + 1 + 32 = 38, so many tiny
    // fields also reach the limit.
    s->header_bytes += name_size + value_size + 32;
    if (s->header_bytes > self.core_->options().max_header_bytes) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
    }
    std::string_view name(reinterpret_cast<const char*>(name_data), name_size);
    std::string_view value(reinterpret_cast<const char*>(value_data),
                           value_size);
    Request& r = s->request;
    if (name == ":method") {
      r.method = value;
    } else if (name == ":path") {
      r.target = value;
    } else if (name == ":authority") {
      r.host = value;
    } else if (name.starts_with(":")) {
      // ":scheme" says nothing the connection does not.
    } else if (name == "cookie") {
      s->cookies.emplace_back(value);
    } else {
      r.header.Add(name, value);
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session* session, uint8_t, int32_t stream_id,
                         const uint8_t* data, size_t size, void* user_data) {
    Http2Session& self = Self(user_data);
    Stream* s = self.Find(stream_id);
    if (!s || s->rejected || !s->target) {
      // Dropped: the connection window reopens, the stream's stays shut.
      nghttp2_session_consume_connection(session, size);
      return 0;
    }
    s->body_bytes += size;
    // Counts bytes received, since a request need not declare a length. A body of exactly
    // body_limit passes; one more byte fails.
    if (s->body_bytes > s->target->options.body_limit) {
      nghttp2_session_consume_connection(session, size);
      // The handler of a streamed body is already running and owns the reply, so it learns of the
      // excess from its reader. A buffered request has no handler yet and is answered here.
      if (s->pipe) {
        s->pipe->Fail(BodyReader::Status::kTooLarge);
        s->rejected = true;
      } else {
        self.Reject(*s, 413);
      }
      return 0;
    }
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (s->pipe) {
      // Connection credit returns at once so that one slow handler cannot stall the other streams.
      // Stream credit waits for BodyTaken.
      nghttp2_session_consume_connection(session, size);
      s->pipe->Push(bytes);
    } else {
      // Both windows reopen on arrival, as a buffered body is bounded by body_limit instead of by
      // flow control.
      nghttp2_session_consume(session, stream_id, size);
      s->request.body.append(bytes);
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame,
                         void* user_data) {
    // For HEADERS this runs after OnHeader has seen the whole block, so the head is complete when
    // it is admitted.
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) {
      return 0;
    }
    Http2Session& self = Self(user_data);
    auto it = self.streams_.find(frame->hd.stream_id);
    if (it == self.streams_.end()) return 0;
    std::shared_ptr<Stream> s = it->second;
    bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    // A second HEADERS frame on an admitted stream carries trailers; the target check keeps the
    // request from being admitted twice.
    if (frame->hd.type == NGHTTP2_HEADERS && !s->target && !s->rejected) {
      self.AdmitHead(s, end);
      if (!s->target) return 0;
    }
    if (!end || s->rejected) return 0;
    // The end may come with DATA, with trailers or with the head itself. In that last case
    // AdmitHead has already ended the pipe and this call repeats it.
    if (s->pipe) {
      s->pipe->End();
    } else if (s->target && !s->dispatched) {
      self.Dispatch(s);
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t,
                           void* user_data) {
    Http2Session& self = Self(user_data);
    auto it = self.streams_.find(stream_id);
    if (it == self.streams_.end()) return 0;
    it->second->closed = true;
    // Releases a handler waiting in Reserve for room that this stream will no longer free.
    it->second->gate.Close();
    // An undispatched exchange holds the stream and the session through its
    // sink.
    it->second->exchange.reset();
    if (it->second->pipe) {
      it->second->pipe->Fail(BodyReader::Status::kClientGone);
    }
    self.streams_.erase(it);
    if (self.streams_.empty()) {
      self.ArmIdleTimer();
      self.MaybeFinishDrain();
    }
    return 0;
  }

  // Called by nghttp2 when it has room for a DATA frame. It copies up to length bytes and flags
  // EOF only when the buffer is drained and EndBody has run: with 20 KiB held and length 16 KiB,
  // the first call returns 16 KiB unflagged and the second 4 KiB with EOF.
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf,
                          size_t length, uint32_t* data_flags,
                          nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    size_t available = s->out.size() - s->out_offset;
    if (available == 0 && !s->eof) {
      s->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    size_t n = std::min(available, length);
    std::memcpy(buf, s->out.data() + s->out_offset, n);
    s->out_offset += n;
    if (s->out_offset == s->out.size()) {
      s->out.clear();
      s->out_offset = 0;
      if (s->eof) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    // Gives the copied bytes back to the gate, which lets a waiting handler produce more.
    s->gate.Release(n);
    return static_cast<ssize_t>(n);
  }

  void Resume(Stream& s) {
    // nghttp2 accepts a resume only for a deferred stream. One that is not deferred will find the
    // new bytes at its next ReadBody.
    if (s.deferred) {
      s.deferred = false;
      nghttp2_session_resume_data(session_, s.id);
    }
    DoFlush();
  }

  void AdmitHead(const std::shared_ptr<Stream>& s, bool end_stream);
  void Dispatch(const std::shared_ptr<Stream>& s);
  // Answers a stream from its head; its body is dropped.
  void Reject(Stream& s, int status);

  void MaybeFinishDrain() {
    if (!draining_ || closed_ || !streams_.empty()) return;
    // Queues a GOAWAY. Once it is sent, nghttp2 wants neither reads nor writes and DoFlush closes
    // the connection.
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    DoFlush();
  }

  void DoRead() {
    stream_.async_read_some(
        net::buffer(read_buffer_),
        [self = shared_from_this()](beast::error_code ec, size_t n) {
          if (ec) return self->Fail(ec);
          // Fail may have run while this completion was already queued.
          if (self->closed_) return;
          // Consumes the whole buffer and runs the static callbacks before returning, so
          // read_buffer_ is free for the next read.
          ssize_t rv = nghttp2_session_mem_recv(self->session_,
                                                self->read_buffer_.data(), n);
          // A negative result is fatal to the session. Ordinary protocol errors do not land here:
          // nghttp2 answers them itself with RST_STREAM or GOAWAY.
          if (rv < 0) {
            LogDebug("http2 %s:%d: %s", self->endpoints_.peer_address,
                     self->endpoints_.peer_port,
                     nghttp2_strerror(static_cast<int>(rv)));
            return self->Fail({});
          }
          self->DoFlush();
          if (nghttp2_session_want_read(self->session_)) self->DoRead();
        });
  }

  void DoFlush() {
    // write_buffer_ must not change during a write. Frames queued meanwhile stay in nghttp2 until
    // the completion handler calls DoFlush again.
    if (closed_ || writing_) return;
    write_buffer_.clear();
    // A soft limit: size is tested before each append, so the last frame may carry the buffer past
    // 64 KiB.
    while (write_buffer_.size() < kWriteChunk) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        LogDebug("http2 send: %s", nghttp2_strerror(static_cast<int>(n)));
        return Fail({});
      }
      if (n == 0) break;
      // nghttp2's pointer is valid only until the next mem_send call, hence the copy.
      write_buffer_.append(reinterpret_cast<const char*>(data),
                           static_cast<size_t>(n));
    }
    if (write_buffer_.empty()) {
      if (!nghttp2_session_want_read(session_) &&
          !nghttp2_session_want_write(session_)) {
        Fail({});  // GOAWAY exchanged, nothing left to say
      }
      return;
    }
    writing_ = true;
    // Covers the whole buffer, so a client that stops reading loses the connection instead of
    // pinning it.
    write_timer_.expires_after(core_->options().write_timeout);
    write_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec && self->writing_) self->Fail(beast::error::timeout);
    });
    net::async_write(stream_, net::buffer(write_buffer_),
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->writing_ = false;
                       self->write_timer_.cancel();
                       if (ec) return self->Fail(ec);
                       self->DoFlush();
                     });
  }

  void ArmIdleTimer() {
    if (closed_) return;
    // Setting a new expiry cancels an earlier wait, so arming twice leaves one timer.
    idle_timer_.expires_after(core_->idle_timeout());
    idle_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      // The expiry may already have been queued when a new stream cancelled the timer, so the map
      // is checked again.
      if (ec || self->closed_ || !self->streams_.empty()) return;
      nghttp2_session_terminate_session(self->session_, NGHTTP2_NO_ERROR);
      self->DoFlush();
    });
  }

  // Streams whose request or reply takes too long are reset, which also
  // unblocks a handler waiting for the client to take its data.
  void ArmDeadlineTimer() {
    if (closed_ || streams_.empty()) return;
    auto earliest = std::chrono::steady_clock::time_point::max();
    for (const auto& [id, s] : streams_)
      earliest = std::min(earliest, s->deadline);
    // One timer serves all streams, and waking early is harmless. If it is armed for second 10 and
    // the nearest deadline is now 12, it stays; at 10 it finds nothing due and rearms for 12.
    if (deadline_armed_ && deadline_armed_at_ <= earliest) return;
    deadline_armed_ = true;
    deadline_armed_at_ = earliest;
    // Cancels the previous wait, whose callback returns on the error before touching
    // deadline_armed_, which now belongs to the new wait.
    deadline_timer_.expires_at(earliest);
    deadline_timer_.async_wait(
        [self = shared_from_this()](beast::error_code ec) {
          if (ec) return;
          self->deadline_armed_ = false;
          if (self->closed_) return;
          auto now = std::chrono::steady_clock::now();
          for (const auto& [id, s] : self->streams_) {
            if (s->deadline <= now) {
              // Only queues the reset; the stream leaves the map when the frame is sent, so the
              // loop's iterators stay valid.
              nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, id,
                                        NGHTTP2_CANCEL);
              // Keeps the rearm below from firing again at once for a stream whose reset has not
              // gone out yet.
              s->deadline = std::chrono::steady_clock::time_point::max();
            }
          }
          self->ArmDeadlineTimer();
          self->DoFlush();
        });
  }

  void Fail(beast::error_code ec) {
    if (closed_) return;
    // Timeouts and ordinary disconnects are expected and not logged; an empty code means the
    // caller has logged already or has nothing to report.
    if (ec && ec != net::error::operation_aborted && ec != net::error::eof &&
        ec != beast::error::timeout && ec != net::error::connection_reset &&
        ec != net::ssl::error::stream_truncated) {
      LogDebug("http2 connection %s:%d: %s", endpoints_.peer_address,
               endpoints_.peer_port, ec.message());
    }
    // Set first so that a second Fail returns at once. session_ is left to the destructor because
    // DoRead still queries it after a DoFlush that may have ended here.
    closed_ = true;
    for (auto& [id, s] : streams_) {
      // Sinks may hold these streams long after the map is cleared, so each is marked closed and
      // its waiting handler released first.
      s->closed = true;
      s->gate.Close();
      s->exchange.reset();
      if (s->pipe) s->pipe->Fail(BodyReader::Status::kClientGone);
    }
    streams_.clear();
    idle_timer_.cancel();
    write_timer_.cancel();
    deadline_timer_.cancel();
    core_->RemoveConnection(this);
    beast::get_lowest_layer(stream_).close();
  }

  TlsStream stream_;
  std::shared_ptr<ServerCore> core_;
  const Endpoints endpoints_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<Stream>> streams_;
  net::steady_timer idle_timer_;
  net::steady_timer write_timer_;
  net::steady_timer deadline_timer_;
  bool deadline_armed_ = false;
  std::chrono::steady_clock::time_point deadline_armed_at_;
  std::array<uint8_t, 16 << 10> read_buffer_;
  std::string write_buffer_;
  bool writing_ = false;
  bool closed_ = false;
  bool draining_ = false;
  size_t running_ = 0;  // handlers on pool threads, reset streams included
};

// The reply of one stream, used on the handler's thread.
class Http2Sink final : public ResponseSink {
 public:
  Http2Sink(std::shared_ptr<Http2Session> session,
            std::shared_ptr<Stream> stream)
      : session_(std::move(session)), stream_(std::move(stream)) {}

  ~Http2Sink() override {
    if (counted_) {
      // The last reference may go on a pool thread, while running_ belongs to the strand.
      net::post(session_->executor(),
                [session = session_] { session->HandlerDone(); });
    }
  }

  // The handler runs on a pool thread and counts against the connection.
  void Count() { counted_ = true; }
  // Written on the connection's strand: never wait for room.
  void SetInline(bool on) { inline_ = on; }

  void Begin(int status, const Header& header, int64_t,
             bool body_follows) override {
    Post([fields = MakeFields(status, header), body_follows](
             Http2Session& session, auto& s) {
      session.SubmitResponse(s, fields, body_follows);
    });
  }

  // The whole reply in one hand-over to the connection.
  void Complete(int status, const Header& header, int64_t, bool body_follows,
                std::string_view body) override {
    // Off the strand this can wait for room. If the stream closes first, the reply is dropped.
    if (body_follows && !Reserve(body.size())) return;
    Post([fields = MakeFields(status, header), body_follows,
          body = std::string(body)](Http2Session& session, auto& s) mutable {
      // With no write in flight, this flush already sends the headers and ReadBody defers for want
      // of data. The two calls below then fill and end the body, which leaves with the next write.
      session.SubmitResponse(s, fields, body_follows);
      if (!body_follows) return;
      if (!body.empty()) session.AppendBody(s, std::move(body));
      session.EndBody(s);
    });
  }

  bool Data(std::string_view bytes) override {
    // Bytes are counted before they are posted, so ReadBody cannot release them ahead of the
    // count. A false result tells the handler that its client is gone.
    if (!Reserve(bytes.size())) return false;
    Post([bytes = std::string(bytes)](Http2Session& session, auto& s) mutable {
      session.AppendBody(s, std::move(bytes));
    });
    return true;
  }

  void End() override {
    Post([](Http2Session& session, auto& s) { session.EndBody(s); });
  }

  void Abort() override {
    Post([](Http2Session& session, auto& s) { session.ResetStream(s); });
  }

  bool Congested() const override { return stream_->gate.congested(); }

 private:
  static Fields MakeFields(int status, const Header& header) {
    Fields fields;
    fields.reserve(header.size() + 2);
    // Pseudo fields must precede regular ones.
    fields.emplace_back(":status", std::to_string(status));
    bool has_date = false;
    for (const auto& [name, value] : header) {
      if (!ValidFieldName(name)) continue;
      std::string lower = Lower(name);
      if (ConnectionSpecific(lower, value)) continue;
      if (lower == "date") has_date = true;
      std::string clean(value);
      for (char& c : clean) {
        // Line breaks are illegal in a field value. Each becomes one space, so "a\r\nb" turns into
        // "a", two spaces and "b".
        if (c == '\r' || c == '\n') c = ' ';
      }
      fields.emplace_back(std::move(lower), std::move(clean));
    }
    if (!has_date)
      fields.emplace_back("date", FormatHttpTime(std::time(nullptr)));
    return fields;
  }

  // Counts reply bytes against the stream's gate; false once it is closed.
  bool Reserve(size_t n) {
    // On the strand, waiting would deadlock: room is freed by ReadBody, which runs on that same
    // strand. The bytes are counted without a wait, even past the limit.
    if (inline_) {
      if (stream_->gate.closed()) return false;
      stream_->gate.Add(n);
      return true;
    }
    return stream_->gate.Acquire(n);
  }

  template <class F>
  void Post(F f) {
    // A post does not run in place, so a reply written from inside an nghttp2 callback reaches the
    // session only after the callback has returned. The captured pointers keep session and stream
    // alive until then.
    net::post(session_->executor(),
              [session = session_, stream = stream_,
               f = std::move(f)]() mutable { f(*session, stream); });
  }

  std::shared_ptr<Http2Session> session_;
  std::shared_ptr<Stream> stream_;
  bool counted_ = false;
  bool inline_ = false;
};

void Http2Session::AdmitHead(const std::shared_ptr<Stream>& s,
                             bool end_stream) {
  Request& r = s->request;
  if (!s->cookies.empty()) {
    std::string joined;
    for (const auto& c : s->cookies) {
      if (!joined.empty()) joined += "; ";
      joined += c;
    }
    r.header.Add("cookie", joined);
  }
  // ":authority" takes precedence; a Host field fills in when it is missing.
  if (r.host.empty()) r.host = r.header.Get("host");
  SplitTarget(r);
  r.proto = "HTTP/2.0";
  r.tls = true;
  r.peer_address = endpoints_.peer_address;
  r.peer_port = endpoints_.peer_port;
  r.local_address = endpoints_.local_address;
  r.local_port = endpoints_.local_port;
  // nghttp2 has checked the field against the DATA frames; -1 when absent.
  r.content_length = ParseInt(r.header.Get("content-length"), -1);
  auto sink = std::make_shared<Http2Sink>(shared_from_this(), s);
  Http2Sink* sink_ptr = sink.get();
  auto exchange =
      std::make_unique<Exchange>(std::move(sink), r.method == "HEAD");
  // Admit may write a reply itself, here on the strand, so the sink must not wait. Waiting is
  // restored below, once a handler may run on a pool thread.
  sink_ptr->SetInline(true);
  const RouteTarget* target = core_->Admit(r, *exchange);
  if (!target) {
    // Makes OnDataChunk drop the body and OnFrameRecv skip dispatch. The exchange can go at
    // return, since its posts hold the stream and session themselves.
    s->rejected = true;
    exchange->writer.Finish();
    return;
  }
  sink_ptr->SetInline(false);
  s->exchange = std::move(exchange);
  s->target = target;
  // A declared length over the limit is refused before any body is read. The sign test comes first
  // because -1 cast to unsigned would exceed every limit.
  if (r.content_length >= 0 &&
      static_cast<uint64_t>(r.content_length) > target->options.body_limit) {
    return Reject(*s, 413);
  }
  if (target->options.body == RouteOptions::Body::kStreamed) {
    // A strong pointer would close a cycle: session, stream, pipe, feeder, session. The taken
    // callback may run on the handler's thread, hence the post.
    std::weak_ptr<Http2Session> weak = shared_from_this();
    int32_t id = s->id;
    s->pipe = std::make_shared<BodyPipe>(BodyPipe::Feeder{
        .want_more = nullptr, .taken = [weak, id](size_t n) {
          if (auto self = weak.lock()) {
            net::post(self->executor(),
                      [self, id, n] { self->BodyTaken(id, n); });
          }
        }});
    // Ended before dispatch so that the handler sees an empty body at once instead of waiting.
    if (end_stream) s->pipe->End();
    r.body_reader = s->pipe;
    Dispatch(s);
  }
}

void Http2Session::Reject(Stream& s, int status) {
  s.rejected = true;
  // Frees what was buffered now, since the stream may live on while its reply is sent.
  s.request.body.clear();
  s.request.body.shrink_to_fit();
  if (!s.exchange) return;
  auto exchange = std::move(s.exchange);
  // The cast holds because AdmitHead builds every exchange here with an Http2Sink. Refuse writes
  // on the strand, so waiting is switched off.
  static_cast<Http2Sink*>(exchange->sink.get())->SetInline(true);
  ServerCore::Refuse(*exchange, status);
}

void Http2Session::Dispatch(const std::shared_ptr<Stream>& s) {
  s->dispatched = true;
  // Starts afresh at dispatch and spans both the handler's run and the sending of its reply.
  s->deadline =
      std::chrono::steady_clock::now() + core_->options().write_timeout;
  ArmDeadlineTimer();
  // Taking the exchange out of the stream also breaks the reference cycle through its sink.
  std::unique_ptr<Exchange> exchange = std::move(s->exchange);
  auto* sink = static_cast<Http2Sink*>(exchange->sink.get());
  if (s->target->options.short_handler) {
    sink->SetInline(true);
  } else if (s->target->options.deferred) {
    // Runs here; its reply may come later from another thread, through the
    // same posts as a pool thread's.
  } else if (running_ >= core_->options().max_concurrent_streams) {
    // Streams the client reset still hold their handler threads: one
    // connection never runs more handlers than it may have streams.
    sink->SetInline(true);
    // Drops further DATA and keeps OnFrameRecv from ending the pipe that is failed next.
    s->rejected = true;
    if (s->pipe) s->pipe->Fail(BodyReader::Status::kClientGone);
    ServerCore::Refuse(*exchange, 503);
    return;
  } else {
    // Must go together with the increment, since the sink's destructor undoes it. With a limit of
    // 100 and 100 handlers running, the next pooled request gets 503 until one sink is destroyed.
    sink->Count();
    ++running_;
  }
  core_->Dispatch(*s->target, std::move(s->request), std::move(exchange));
}

}  // namespace

void StartHttp2(TlsStream stream, std::shared_ptr<ServerCore> core,
                Endpoints endpoints) {
  // No reference is kept here. After Start the pending reads, writes and timers hold the session.
  std::make_shared<Http2Session>(std::move(stream), std::move(core),
                                 std::move(endpoints))
      ->Start();
}

}  // namespace hallorn::http

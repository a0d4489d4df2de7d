// One connection of the server, internal to the engine: it reads requests
// one after another (within the header and body time-outs and limits),
// routes them, runs their chains inline or on a worker, and writes the
// answers. A session lives as long as an operation or a running chain holds
// its shared_ptr; its socket is used by one thread at a time (its I/O
// context's thread, or the worker it has handed the request to while no
// socket operation is pending). session_read.cpp holds the reading half,
// session_write.cpp the writing half.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/request_context.h"
#include "http/router.h"
#include "http/server.h"

namespace orvanta::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

class Session : public std::enable_shared_from_this<Session>, private BodyReader {
 public:
  Session(tcp::socket socket, Server& server);
  ~Session() override;
  void Start();

 private:
  // The deadline for the client's part (a header block, the next bytes of
  // a body): past it the connection is closed. 0: none.
  void setDeadline(std::chrono::milliseconds timeout);
  void clearDeadline();
  void armTimer(std::chrono::steady_clock::time_point at);
  void onTimer();
  void doReadHeader();
  void readHeader();
  void onHeaderBytes(beast::error_code ec, size_t n);
  void onReadHeader(beast::error_code ec);
  void doContinue(std::function<void()> then);
  void doReadBody();
  void onBodyBytes(beast::error_code ec, size_t n);
  void onReadBody(beast::error_code ec);
  // Bounds what a chunked body may leave unparsed in the buffer.
  beast::error_code chunkBacklog(bool chunked) const;
  void dispatch();
  void process();
  void doWrite();
  void startWrite();
  // Sends an answer's head and body (the body in place: the exchange's own),
  // then the file being sent if `file_follows`, then ends the answer.
  void sendAnswer(std::string_view head, std::string_view body, bool keep_alive, bool file_follows);
  void ensureNonBlocking();
  // Sends the file body's segments after its header, then ends the answer.
  void sendFileBody(bool keep_alive);
  void fileSent(bool keep_alive, beast::error_code ec);
  void onWrite(bool keep_alive, beast::error_code ec, size_t n);
  void writeEngineError(int status, std::string_view text);
  void doClose();
  void doDrain();
  void logRequest(int status);

  // The body of a streaming route, read from a worker thread.
  Result<size_t> Read(char* data, size_t size) override;
  // Fills data[filled, size) and completes `done` once it is full, the body
  // has ended or the socket holds nothing more for now: under a fast client
  // the handler's thread waits once per buffer, not once per socket read.
  void startBodyRead(char* data, size_t size, size_t filled, std::shared_ptr<std::promise<Result<size_t>>> done);

  Server& server_;
  tcp::socket socket_;
  // One timer per connection, armed rarely: a request moves the deadline,
  // the timer looks at it when it fires (see timerTick).
  net::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  uint64_t timer_generation_ = 0;  // only the latest wait counts
  bool timer_armed_ = false;
  bool timed_out_ = false;
  beast::flat_buffer buffer_;
  std::string remote_ip_;
  std::string remote_addr_;

  // The state of the request in progress: made when a request's first bytes
  // arrive, released once its answer is written, so that an idle kept-alive
  // connection holds little more than its socket and read buffer.
  struct Exchange {
    // Reuses the memory of the thread's last finished exchange.
    static void* operator new(size_t size);
    static void operator delete(void* p);

    std::optional<bhttp::request_parser<bhttp::empty_body>> header_parser;
    std::optional<bhttp::request_parser<bhttp::string_body>> body_parser;
    std::optional<bhttp::request_parser<bhttp::buffer_body>> stream_parser;
    RequestContext ctx;
    RouteMatch match;
    Target target;
    std::chrono::steady_clock::time_point started;
    // The file body going out: its segment and the bytes of it already sent.
    std::optional<RangeFile> sending;
    size_t send_segment = 0;
    uint64_t send_done = 0;
    std::unique_ptr<char[]> read_buffer;  // only where sendfile can not be used
    std::string unsent_head;              // what the socket did not take of the answer's head at once
    bool continue_pending = false;  // "100 Continue" owed before the body is read
    bool close_after = false;
    // Counts the exchange among the server's requests in flight while it lives.
    struct InFlight {
      explicit InFlight(std::atomic<size_t>& n) : count(n) { count.fetch_add(1, std::memory_order_relaxed); }
      ~InFlight() { count.fetch_sub(1, std::memory_order_release); }
      InFlight(const InFlight&) = delete;
      InFlight& operator=(const InFlight&) = delete;
      std::atomic<size_t>& count;
    };
    std::optional<InFlight> in_flight;
  };
  // Makes the exchange and its header parser for a request that begins.
  void beginRequest();

  std::unique_ptr<Exchange> ex_;
  bool header_deadline_ = false;   // the header time-out runs (the request has begun)
  size_t drained_ = 0;
};

}  // namespace orvanta::http

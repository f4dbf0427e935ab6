#pragma once
// Streamed response bodies: a handler thread makes the pieces, the I/O thread writes
// them, one in flight and one made ahead. Part of Connection (connection.h).

#include <memory>
#include <string>

#include "http/connection.h"

namespace portwarden::http {

// A streamed body in progress: its source, how it is framed, and the hand-off
// between the handler thread that makes pieces and the I/O thread that writes them.
struct StreamState {
  BodyStream source;
  std::string path;
  bool chunked = false;
  bool keep_alive = false;
  core::Mutex mu;
  std::shared_ptr<std::string> ready PW_GUARDED_BY(mu);  // made while the previous one is written
  bool ready_last PW_GUARDED_BY(mu) = false;
  bool writing PW_GUARDED_BY(mu) = false;  // a piece is being written
  bool making PW_GUARDED_BY(mu) = false;   // a handler thread is making pieces
};

// The next piece of a streamed body; an exception of the source is its error.
inline Error NextPiece(const BodyStream& stream, std::string& piece, bool& last) {
  try {
    return stream(piece, last);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

template <class Stream>
void Connection<Stream>::LogStreamError(const Error& e, const std::string& path) {
  if (srv_->logger) srv_->logger->Error("HTTP handler failed", {{"error", e.message()}, {"path", path}});
}

template <class Stream>
void Connection<Stream>::GatherStream(HttpResponse& resp, const std::string& path) {
  BodyStream stream = std::move(resp.body_stream);
  resp.body.clear();
  for (bool last = false; !last;) {
    if (Error e = NextPiece(stream, resp.body, last)) {
      LogStreamError(e, path);
      resp = HttpResponse{};
      WriteHttpError(resp, 500, "Internal Server Error");
      return;
    }
  }
}

// Sends the header, then the body a piece at a time: a handler thread makes pieces
// and the I/O thread writes them, one in flight and one made ahead. When the reader
// is slow the made piece waits and the thread goes back to the pool, to make the
// next only once the reader took the one before: clients that never read hold no
// handler thread, and one or two pieces each. The write deadline still applies: the
// write timer closes the connection, which ends the stream.
template <class Stream>
void Connection<Stream>::SendStream(HttpResponse resp, const std::string& path, const Framing& f) {
  auto st = std::make_shared<StreamState>();
  st->source = std::move(resp.body_stream);
  st->path = path;
  st->chunked = f.version >= 11;
  st->keep_alive = st->chunked && f.keep_alive && !srv_->draining.load();
  auto head = std::make_shared<http::response<http::empty_body>>(static_cast<http::status>(resp.status), f.version);
  for (auto& [k, v] : resp.headers) head->insert(k, v);
  head->set(http::field::date, HttpDate());
  head->keep_alive(st->keep_alive);
  if (st->chunked) head->chunked(true);
  {
    core::LockGuard lock(st->mu);
    st->writing = true;  // the header
    st->making = !f.head;
  }
  auto self = this->shared_from_this();
  asio::post(srv_->ioc, [self, st, head] {
    self->AssertIO();
    if (self->state_ == State::kClosed) return;
    self->state_ = State::kWriting;
    auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*head);
    http::async_write_header(self->stream_, *sr, [self, st, head, sr](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      if (self->head_) return self->FinishStream(*st);
      self->OnPieceWritten(st);
    });
  });
  if (!f.head) MakePieces(st);
}

// On a handler thread: makes pieces and hands each to the I/O thread, going on with
// the next while one is written; stops when one is already waiting for the write.
template <class Stream>
void Connection<Stream>::MakePieces(const std::shared_ptr<StreamState>& st) {
  auto self = this->shared_from_this();
  for (;;) {
    if (closed_.load()) return;
    auto piece = std::make_shared<std::string>();
    bool last = false;
    while (piece->empty() && !last) {
      if (Error e = NextPiece(st->source, *piece, last)) {
        LogStreamError(e, st->path);
        asio::post(srv_->ioc, [self] { self->Close(); });
        return;
      }
    }
    core::UniqueLock lock(st->mu);
    if (st->writing) {  // wait for the reader without holding this thread
      st->ready = std::move(piece);
      st->ready_last = last;
      st->making = false;
      return;
    }
    st->writing = true;
    if (last) st->making = false;
    lock.Unlock();
    asio::post(srv_->ioc, [self, st, piece, last] { self->WritePiece(st, piece, last); });
    if (last) return;
  }
}

// On the I/O thread.
template <class Stream>
void Connection<Stream>::WritePiece(const std::shared_ptr<StreamState>& st, const std::shared_ptr<std::string>& piece,
                                    bool last) {
  AssertIO();
  if (state_ == State::kClosed) return;
  if (piece->empty()) return FinishStream(*st);  // an empty last piece
  auto done = [self = this->shared_from_this(), st, piece, last](beast::error_code ec, size_t) {
    if (ec) return self->Close();
    if (last) return self->FinishStream(*st);
    self->OnPieceWritten(st);
  };
  if (st->chunked) {
    asio::async_write(stream_, http::make_chunk(asio::buffer(*piece)), std::move(done));
  } else {
    asio::async_write(stream_, asio::buffer(*piece), std::move(done));
  }
}

// On the I/O thread, once the header or a piece (not the last) is written: writes
// the piece made meanwhile, and has a handler thread make more when none is.
template <class Stream>
void Connection<Stream>::OnPieceWritten(const std::shared_ptr<StreamState>& st) {
  AssertIO();
  core::UniqueLock lock(st->mu);
  st->writing = false;
  std::shared_ptr<std::string> next = std::move(st->ready);
  const bool next_last = st->ready_last;
  if (next) st->writing = true;
  // A made piece waiting means its maker went back to the pool: unless it was the
  // last, one is needed again. Otherwise a maker, if any, writes its next itself.
  const bool start_making = next && !next_last && !st->making;
  if (start_making) st->making = true;
  lock.Unlock();
  if (next) WritePiece(st, next, next_last);
  if (start_making) srv_->pool->Post([self = this->shared_from_this(), st] { self->MakePieces(st); });
}

// On the I/O thread: the last chunk, then keep-alive or close.
template <class Stream>
void Connection<Stream>::FinishStream(const StreamState& st) {
  AssertIO();
  if (state_ == State::kClosed) return;
  auto finish = [self = this->shared_from_this(), keep_alive = st.keep_alive](beast::error_code ec, size_t) {
    self->timer_.cancel();
    if (ec || !keep_alive) return self->Close();
    self->WaitRequest(false);
  };
  if (st.chunked && !head_) return asio::async_write(stream_, http::make_chunk_last(), std::move(finish));
  finish({}, 0);
}

}  // namespace portwarden::http

// The export's walk and the sink its bytes go to: appended through the
// run's files (commit.h, steps 3 and 4), or compared with the output for
// recovery's replay (see export.h).
#include "export.h"


#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "message.h"
#include "platform.h"

namespace {

// Whole messages are gathered into writes of up to this size; a message
// larger than it goes out in pieces of about this size.
constexpr size_t GATHER_LIMIT = size_t{4} << 20;
constexpr size_t COMPARE_CHUNK = size_t{64} << 10;
const uint8_t CRLF[2] = {'\r', '\n'};

// Where the bytes of the messages go.
//   output:  gathered and appended through the run's files (commit.h): whole
//            messages wait in buf until the next would pass the gather limit,
//            so each lies whole inside one write; where each ends in buf is
//            kept, so that a write that fails after part of it keeps the
//            messages wholly written. A message larger than the limit goes
//            out in pieces, each after a look at out_path; it counts when
//            every piece went in place (commit.h, step 4). A look that finds
//            the output changed stops the walk (stopped): the run commits
//            and starts over, and writes the message whole then;
//   compare: compared with the output's bytes from an offset on (replay);
//   judge:   dropped, the selected messages counted (find_stop).
enum class sink_mode : uint8_t { output, compare, judge };

// The allocator of the gather block: bytes it grows by are left as they
// are, since they are about to be copied over (a fill first would cost as
// much as the copy of a short message).
template <class T>
struct uninit_allocator : std::allocator<T> {
  uninit_allocator() = default;
  template <class U>
  uninit_allocator(const uninit_allocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};

struct out_sink {
  sink_mode mode = sink_mode::output;
  std::vector<uint8_t, uninit_allocator<uint8_t>> buf;
  size_t msg_start = 0;  // where the message being built begins in buf

  // output
  run_files* rf = nullptr;
  // The whole messages in buf[0, msg_start): where each ends in buf, and its
  // number (8 bytes a message: a write of short messages keeps tens of
  // thousands; an end lies below the gather limit and one more piece).
  struct message_end {
    uint32_t end;
    uint32_t number;
  };
  std::vector<message_end> ends;
  bool msg_in_pieces = false; // some of the message being built has been written
  output_span msg_span;       // where those pieces went
  bool stopped = false;       // the output changed: nothing more is written

  // compare
  replay_result* replay = nullptr;
  int fd = -1;
  uint64_t file_len = 0;
  uint64_t pos = 0;        // file offset of buf[0]
  bool msg_exact = true;   // every byte of this message so far matched
  bool msg_tail_ok = true; // every byte so far matched or was zero
  std::vector<uint8_t> file_bytes;

  // judge
  stop_point* stop = nullptr;
};

// Compares buf[0, n) with the output at pos and drops those bytes.
base_status compare_front(out_sink& s, size_t n) {
  replay_result& r = *s.replay;
  const uint64_t have = s.pos < s.file_len ? s.file_len - s.pos : 0;
  const size_t cmp = static_cast<size_t>(std::min<uint64_t>(n, have));
  if (cmp < n) s.msg_exact = false;  // the file ends inside the message
  for (size_t done = 0; done < cmp;) {
    const size_t part = std::min(cmp - done, COMPARE_CHUNK);
    try {
      s.file_bytes.resize(part);
    } catch (const std::bad_alloc&) {
      return base_fail(base_error::out_of_memory);
    }
    const ssize_t got = file_read_at(s.fd, s.file_bytes.data(), part, s.pos + done);
    // The file's path is the caller's to fill in.
    if (got < 0) return base_fail(base_error::write_output, {}, reason_errno({}, errno));
    if (got != static_cast<ssize_t>(part)) {
      // The file is shorter than it was when the replay began.
      r.short_read = true;
      r.done = true;
      return base_ok();
    }
    for (size_t i = 0; i < part; ++i) {
      if (s.file_bytes[i] == s.buf[done + i]) continue;
      s.msg_exact = false;
      if (s.file_bytes[i] != 0) s.msg_tail_ok = false;
    }
    done += part;
  }
  s.pos += n;
  if (!r.in_tail && !s.msg_exact && !s.msg_tail_ok) r.done = true;
  if (r.in_tail && (!s.msg_tail_ok || s.pos >= s.file_len)) r.done = true;
  s.buf.erase(s.buf.begin(), s.buf.begin() + static_cast<std::ptrdiff_t>(n));
  return base_ok();
}

// A piece of a message in pieces failed or went out of place: the message
// counts nowhere, and its bytes are taken back where the rule lets them be
// (all its pieces, or else the last one alone).
void take_back_pieces(out_sink& s, const append_result& last) {
  output_span span = s.msg_span;
  output_span_add(span, last);
  if (!span.any) return;
  s.rf->touched = true;
  if (span.contiguous) {
    (void)take_back_span(*s.rf, span);
  } else if (last.written > 0 && last.positioned) {
    output_span tail;
    tail.any = true;
    tail.start = last.contiguous ? last.first_start : last.last_start;
    tail.end = last.last_end;
    (void)take_back_span(*s.rf, tail);
  }
}

// A write of whole messages failed or went out of place: the messages
// wholly in place before the break stay and count (the end of the run
// commits them); the bytes after them are taken back where the rule lets
// them be.
void keep_placed(out_sink& s, const append_verdict& v) {
  run_files& rf = *s.rf;
  const append_result& wrote = v.wrote;
  if (wrote.written == 0) return;
  rf.touched = true;
  uint64_t counted = 0;
  for (const auto& e : s.ends) {
    if (e.end > v.placed) break;
    counted = e.end;
    rf.ptr.last_msg = e.number;
    rf.ptr.last_msg_mirror = e.number;
  }
  if (counted < wrote.written && output_regular(rf.out) && wrote.positioned) {
    // All of it when its calls went one after the other, else the last
    // call's bytes, which lie after the other program's.
    output_span cut;
    cut.any = true;
    cut.start = wrote.contiguous ? wrote.first_start + counted : wrote.last_start;
    cut.end = wrote.last_end;
    (void)take_back_span(rf, cut);  // refused: the fragment stays
  }
}

void reset_pieces(out_sink& s) {
  s.msg_in_pieces = false;
  s.msg_span = {};
}

void drop_all(out_sink& s) {
  s.buf.clear();
  s.msg_start = 0;
  s.ends.clear();
  reset_pieces(s);
}

// Writes buf[0, n) in one append: whole messages, or (piece) a piece of a
// message larger than one write.
base_status write_front(out_sink& s, size_t n, bool piece) {
  append_verdict v;
  base_status st = journal_append(*s.rf, s.buf.data(), n, v);
  if (v.changed) {
    // The run starts over; a message in pieces is written whole then.
    drop_all(s);
    s.stopped = true;
    return base_ok();
  }
  if (!st.ok()) {
    if (piece) take_back_pieces(s, v.wrote);
    else keep_placed(s, v);
    drop_all(s);
    return st;
  }
  s.buf.erase(s.buf.begin(), s.buf.begin() + static_cast<std::ptrdiff_t>(n));
  if (piece) {
    output_span_add(s.msg_span, v.wrote);
    s.msg_in_pieces = true;
  }
  return base_ok();
}

// The whole messages waiting in buf go out in one write. (A message that
// went out in pieces has nothing waiting before it.)
base_status flush_waiting(out_sink& s) {
  if (s.msg_start == 0) return base_ok();
  const uint32_t last = s.ends.back().number;
  base_status st = write_front(s, s.msg_start, false);
  if (!st.ok() || s.stopped) return st;
  s.msg_start = 0;
  s.ends.clear();
  s.rf->ptr.last_msg = last;
  s.rf->ptr.last_msg_mirror = last;
  return base_ok();
}

// Room for n more bytes at the end of the buffer; past the gather limit the
// waiting messages go out first, then, for a message alone past it, what it
// has so far.
base_status sink_grow(out_sink& s, size_t n, uint8_t*& at) {
  if (s.buf.size() + n > GATHER_LIMIT && !s.buf.empty()) {
    base_status st = base_ok();
    if (s.mode == sink_mode::compare) {
      st = compare_front(s, s.buf.size());
    } else if (s.msg_start > 0) {
      st = flush_waiting(s);
    }
    if (st.ok() && s.mode == sink_mode::output && s.buf.size() + n > GATHER_LIMIT && !s.buf.empty())
      st = write_front(s, s.buf.size(), true);
    if (!st.ok()) return st;
    if (s.stopped) {
      at = nullptr;  // nothing more is written in this run
      return base_ok();
    }
  }
  try {
    s.buf.resize(s.buf.size() + n);
  } catch (const std::bad_alloc&) {
    return base_fail(base_error::out_of_memory);
  }
  at = s.buf.data() + s.buf.size() - n;
  return base_ok();
}

// The buffer never holds more than the gather limit and one more piece (a
// plain chunk, or an expanded body and its CR LF): reserved once, it never
// moves, and only the pages used are touched.
void sink_reserve(out_sink& s) {
  try {
    s.buf.reserve(GATHER_LIMIT + std::max<size_t>(BODY_PIECE, EXPAND_BLOCK_SIZE) + sizeof CRLF);
  } catch (const std::bad_alloc&) {
    // Growing as needed is slower, not wrong.
  }
}

base_status sink_put(out_sink& s, const void* p, size_t n) {
  if (s.stopped || s.mode == sink_mode::judge) return base_ok();
  if (s.buf.size() + n <= s.buf.capacity() && s.buf.size() + n <= GATHER_LIMIT) {
    // The common case: room in the block below the gather limit, copied in
    // without filling it first.
    const auto* b = static_cast<const uint8_t*>(p);
    s.buf.insert(s.buf.end(), b, b + n);
    return base_ok();
  }
  uint8_t* at = nullptr;
  base_status st = sink_grow(s, n, at);
  if (!st.ok() || !at) return st;
  if (n) std::copy_n(static_cast<const uint8_t*>(p), n, at);
  return base_ok();
}

// The message being built is complete.
base_status sink_end_message(out_sink& s, uint32_t msg_number) {
  if (s.mode == sink_mode::judge) {
    if (s.stop->selected++ == 0) s.stop->first_selected = msg_number;
    return base_ok();
  }
  if (s.mode == sink_mode::compare) {
    replay_result& r = *s.replay;
    base_status st = compare_front(s, s.buf.size());
    if (!st.ok() || r.short_read) return st;
    if (!r.in_tail && s.msg_exact) {
      ++r.whole;
      r.last_whole = msg_number;
      r.whole_end = s.pos;
      if (s.pos >= s.file_len) r.done = true;
    } else if (!r.in_tail) {
      r.in_tail = true;
      r.done = r.done || !s.msg_tail_ok || s.pos >= s.file_len;
    }
    s.msg_exact = true;
    if (!r.in_tail) s.msg_tail_ok = true;
    return base_ok();
  }
  if (s.stopped) return base_ok();
  if (s.msg_in_pieces) {
    // A message in pieces ends with its last piece; nothing waits before it.
    // Every piece went in place, or the write failed: it is whole in the
    // file the pieces went to (whatever out_path names now).
    base_status st = write_front(s, s.buf.size(), true);
    if (!st.ok() || s.stopped) return st;
    run_files& rf = *s.rf;
    reset_pieces(s);
    rf.ptr.last_msg = msg_number;
    rf.ptr.last_msg_mirror = msg_number;
    s.msg_start = 0;
    return base_ok();
  }
  s.msg_start = s.buf.size();
  s.ends.push_back({static_cast<uint32_t>(s.msg_start), msg_number});
  return base_ok();
}

// The message being built failed: its bytes are dropped (and its pieces
// taken back), and the whole messages waiting before it still go out.
base_status sink_drop_message(out_sink& s) {
  if (s.mode != sink_mode::output || s.stopped) return base_ok();
  s.buf.resize(s.msg_start);
  if (s.msg_in_pieces) {
    take_back_pieces(s, {});
    reset_pieces(s);
  }
  return flush_waiting(s);
}

// A message whose bodies are plain, none kept, each held whole by the data
// file's read-ahead, and whose text fits the block below the gather limit, is
// copied in at once: the bytes read_plan_body would hand out piece by piece.
// False (nothing done) for any other.
bool put_message_at_once(base_files& base, const message_plan& plan, out_sink& s) {
  if (s.stopped || plan.kept_body != NO_BODY) return false;
  const uint64_t need = message_text_length(plan);
  if (s.buf.size() + need > s.buf.capacity() || s.buf.size() + need > GATHER_LIMIT) return false;
  for (const text_body& b : plan.bodies)
    if (b.compressed || (b.length && !base_held(base.data_reader, b.start, b.length))) return false;
  size_t at = s.buf.size();
  s.buf.resize(at + static_cast<size_t>(need));  // within the capacity: no allocation
  uint8_t* out = s.buf.data();
  auto put = [&](const void* p, size_t n) {
    if (n) std::memcpy(out + at, p, n);
    at += n;
  };
  put(plan.subject.data(), plan.subject.size());
  put(CRLF, 2);
  for (const text_body& b : plan.bodies) {
    if (b.length) put(base_held(base.data_reader, b.start, b.length), b.length);
    put(CRLF, 2);
  }
  return true;
}

// Appends the bodies of a planned message to the sink. (Each status is
// checked where it comes and returned only when it failed: a status that
// is passed on by assignment costs more than the copy of a short message.)
base_status put_message(base_files& base, const message_plan& plan, lzhuf_state& codec, body_buffers& bufs,
                        out_sink& s) {
  if (put_message_at_once(base, plan, s)) return base_ok();
  if (base_status e = sink_put(s, plan.subject.data(), plan.subject.size()); !e.ok()) return e;
  if (base_status e = sink_put(s, CRLF, 2); !e.ok()) return e;
  for (size_t k = 0; k < plan.bodies.size(); ++k) {
    const uint64_t total = body_text_length(plan.bodies[k]);
    uint64_t done = 0;
    while (!s.stopped && done < total) {
      if (base_status e = read_plan_body(base, plan, k, done, codec, bufs); !e.ok()) return e;
      if (base_status e = sink_put(s, bufs.data, bufs.size); !e.ok()) return e;
      if (bufs.size == 0) break;
      done += bufs.size;
    }
    if (base_status e = sink_put(s, CRLF, 2); !e.ok()) return e;
  }
  return base_ok();
}

}  // namespace

namespace {

// Bad data in the base, or memory running out, at one message: the failures
// a run meets again at the same message until it is mended or passed.
bool stops_at_message(const base_status& st) {
  switch (st.error) {
    case base_error::read_header:
    case base_error::read_dfields:
    case base_error::out_of_memory:
    case base_error::unsupported_translation:
    case base_error::data_too_large:
    case base_error::bad_length:
    case base_error::read_text:
      return !st.why.any();
    default:
      return false;
  }
}

// The file whose bytes a failure at a message was met in: the header file
// for the header and its dfields (and memory, which the header's counts
// asked for), the data file for a body.
const std::string& file_of_failure(const base_files& base, base_error e) {
  switch (e) {
    case base_error::unsupported_translation:
    case base_error::data_too_large:
    case base_error::bad_length:
    case base_error::read_text:
      return base.data_name;
    default:
      return base.header_name;
  }
}

}  // namespace

base_status named_message(base_status st, const base_files& base, uint32_t msg_number, uint64_t record) {
  if (stops_at_message(st))
    st.why = reason_at_message(reason_kind::at_message, file_of_failure(base, st.error), msg_number, record);
  return st;
}

namespace {

// The export's walk: every record of the index in order, each selected
// message put to the sink. In compare mode the walk ends as soon as the
// comparison is decided.
base_status walk_selection(const std::string& base_path, std::string_view to_name, uint32_t last_msg,
                           out_sink& sink) {
  base_files base;
  base_status st = open_base(base_path, base);
  if (!st.ok()) return st;
  auto codec = std::unique_ptr<lzhuf_state>(new (std::nothrow) lzhuf_state);
  if (!codec) {
    close_base(base);
    return base_fail(base_error::out_of_memory);
  }
  index_reader ir;
  index_reader_init(ir, base.index_fd);
  message_plan plan;
  body_buffers bufs;
  for (;;) {
    if (sink.mode == sink_mode::compare && sink.replay->done) break;
    if (sink.stopped) break;
    // The records at or below the pointer, passed over in the index's
    // buffer by their numbers alone.
    index_pass_over(ir, last_msg);
    index_next_result next = index_next(ir);
    if (next.stop != index_stop::record) break;
    record_outcome outcome = record_outcome::passed_over;
    if (base_status e = plan_message(base, next.rec, to_name, last_msg, outcome, plan); !e.ok()) {
      st = named_message(std::move(e), base, next.rec.msg_number, ir.records - 1);
      break;
    }
    if (outcome != record_outcome::selected) continue;
    if (base_status e = put_message(base, plan, *codec, bufs, sink); !e.ok()) {
      st = named_message(std::move(e), base, next.rec.msg_number, ir.records - 1);
      break;
    }
    if (base_status e = sink_end_message(sink, next.rec.msg_number); !e.ok()) {
      st = std::move(e);
      break;
    }
    last_msg = next.rec.msg_number;
    // A huge body's block is not kept for the rest of the walk.
    if (bufs.text.capacity() > BODY_PIECE) std::vector<uint8_t>().swap(bufs.text);
  }
  close_base(base);
  return st;
}

}  // namespace

base_status export_messages(const std::string& base_path, std::string_view to_name, run_files& rf,
                            base_status& also) {
  out_sink sink;
  sink.mode = sink_mode::output;
  sink.rf = &rf;
  sink_reserve(sink);
  also = base_ok();
  base_status st = walk_selection(base_path, to_name, rf.ptr.last_msg, sink);
  if (st.ok()) return flush_waiting(sink);
  // A failure of the output itself has already dropped all it held; any
  // other ends the walk after the whole messages waiting are written.
  const bool output_failed = st.error == base_error::write_output || st.error == base_error::open_output ||
                             st.error == base_error::process_ptr;
  if (!output_failed) also = sink_drop_message(sink);
  return st;
}

base_status replay_messages(const std::string& base_path, std::string_view to_name, uint32_t last_msg, int fd,
                            uint64_t from, uint64_t file_len, replay_result& r) {
  r = {};
  r.whole_end = from;
  out_sink sink;
  sink.mode = sink_mode::compare;
  sink_reserve(sink);
  sink.replay = &r;
  sink.fd = fd;
  sink.pos = from;
  sink.file_len = file_len;
  if (from >= file_len) r.done = true;
  base_status st = walk_selection(base_path, to_name, last_msg, sink);
  if (!st.ok()) return st;
  // The selection ran out before the file did: the rest is not ours.
  r.cut = !r.short_read && r.in_tail && sink.msg_tail_ok && sink.pos >= file_len;
  return base_ok();
}

base_status find_stop(const std::string& base_path, std::string_view to_name, uint32_t last_msg, stop_point& p) {
  p = {};
  out_sink sink;
  sink.mode = sink_mode::judge;
  sink.stop = &p;
  base_status st = walk_selection(base_path, to_name, last_msg, sink);
  if (st.ok() || st.why.kind != reason_kind::at_message) return st;
  p.stops = true;
  p.at = std::move(st);
  return base_ok();
}

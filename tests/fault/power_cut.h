// What a power cut may leave of a directory, from the directory as it was
// before a run and the seam's record of that run (ZOR_FAULT_RECORD).
//
// The model. Bytes reach the disk only when their file is synced, and a
// name made or removed only when its directory is synced; everything in
// the directory before the run counts as on the disk. For a cut after
// operation k, each file keeps, of the writes and truncates done to it
// since its last sync up to k:
//   - none of them (its synced bytes), or each prefix of them in their
//     order, the last one included (all of them);
//   - within each prefix, the write that follows it kept up to each 4 KiB
//     page boundary of the file that falls inside it;
//   - each of those prefixes with the unsynced bytes of one page in turn
//     read back as zeros, and with those of every page one of its writes
//     spans read back as zeros at once (a write of several pages whose
//     data never came), except bytes that lay there at the last sync: those
//     stay as they were (an overwrite not kept leaves the old bytes).
// Each directory keeps each prefix of its name changes since its last sync
// (names made and removed, in order), the rest undone: a file whose making
// is undone is gone, a removal undone brings the file back, in each of the
// variants above (its synced bytes among them: writes made to it after the
// removal, through a descriptor still open, count as its own).
//
// How files combine. Where a cut leaves few enough combinations (at most
// PC_PRODUCT_LIMIT), the table takes every one: each choice of names (for
// each directory in turn each prefix of its changes, the other directories
// at all of theirs, and all of them at none) with every combination of the
// variants of the files it names. A cut past the limit would grow as the
// product of its files' variants; it takes every choice of names, and
// within it varies one file at a time through all of its variants while
// every other file is at none, and again while every other file is at all.
// So each variant of each file is met beside the two extremes of the
// others at least. States equal in every name and byte are kept once,
// across all cuts of a table (told apart by two independent 64-bit
// digests, so that a table of thousands of states need not hold them all
// at once). The export tool's runs, whose syncs leave few changes unsynced
// at any cut, stay within the limit: every cut takes the whole product.
//
// Files are told apart by the objects the run made: the files there before
// it (numbered first, in name order) and each file an open created (in the
// order made), found by inode in the record. A state names the object of
// each of its files, so that a test may give a file the inode it had in the
// run (a hard link kept of it), as a run that checks identities expects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace testing_support {

constexpr uint64_t PC_PAGE_SIZE = 4096;
// The most states one cut may take as the whole product of its files'
// variants and its name choices; past it the cut varies one file at a time.
constexpr size_t PC_PRODUCT_LIMIT = 1024;

enum class pc_kind { write, truncate, sync, create, remove };

// One record of the seam's log (its format: fault_seam.h).
struct pc_record {
  long op = 0;  // the operation's number in the run, from 1
  pc_kind kind = pc_kind::write;
  uint64_t ino = 0;        // write, truncate, sync, create
  bool directory = false;  // sync: of a directory
  uint64_t offset = 0;     // write
  std::string bytes;       // write
  uint64_t length = 0;     // truncate
  std::string path;        // full path, as the seam gave it
};

// The records of a log's text; throws on a malformed one.
std::vector<pc_record> parse_power_log(const std::string& text);

struct pc_file {
  std::string bytes;
  uint64_t ino = 0;
};

// A directory tree before a run: every regular file and every directory,
// by path relative to root ("" is root itself).
struct pc_snapshot {
  std::string root;  // full path without symbolic links, no trailing slash
  std::map<std::string, pc_file> files;
  std::set<std::string> dirs;
};

pc_snapshot take_snapshot(const std::string& root);

// A file of the run: one there before it, or one an open made.
struct pc_object {
  std::string name;  // its name when first seen, relative to root
  uint64_t ino = 0;
  long created_at = 0;  // the operation that made it; 0: there before
};

// A file's bytes, shared by the states that hold the same variant.
using pc_bytes = std::shared_ptr<const std::string>;

struct pc_entry {
  std::string name;  // relative to root
  size_t object = 0;
  pc_bytes bytes;
};

// One state a power cut may leave: every file, in name order.
struct pc_state {
  long cut_after = 0;  // the operation after which the power went
  std::vector<pc_entry> files;
  std::string what;  // how the state comes about, for messages
};

struct pc_table {
  std::vector<pc_object> objects;
  std::map<std::string, size_t> final_names;  // each name's object after the last record
  std::vector<long> cuts;                     // the cuts tried, in order
  size_t distinct = 0;                        // distinct states met, all parts
  uint64_t shape = 0;                         // a digest of every state's what, in order
  std::vector<pc_state> states;               // distinct, in the order first met (this part)
};

// The states a cut after operation k may leave.
pc_table power_cut_states(const pc_snapshot& before, const std::vector<pc_record>& log, long k,
                          size_t product_limit = PC_PRODUCT_LIMIT);

// The states of every cut: before the first operation and after each
// recorded one (between records nothing a cut could keep changes). Of the
// distinct states, numbered from 0 in the order met, the table holds those
// whose number leaves part when divided by parts: workers that split the
// table among them each make their own part, holding only its states.
pc_table power_cut_table(const pc_snapshot& before, const std::vector<pc_record>& log, size_t part = 0,
                         size_t parts = 1, size_t product_limit = PC_PRODUCT_LIMIT);

// The states of every cut from the one after operation first_cut on: for
// the run after a killed one, whose record continues the killed run's.
pc_table power_cut_table_from(const pc_snapshot& before, const std::vector<pc_record>& log, long first_cut,
                              size_t product_limit = PC_PRODUCT_LIMIT);

// Two runs' records as one sequence: the next run's operations numbered on
// from ops_before, the count of the first run's operations. The first
// run's writes that it never synced stay pending until the next run syncs
// their file, as the page cache keeps them across a kill.
std::vector<pc_record> join_power_logs(std::vector<pc_record> first, const std::vector<pc_record>& next,
                                       long ops_before);

// Makes the state in dir, which must exist and be empty: the snapshot's
// directories, then each file with its bytes. A file whose object has a
// path in linked becomes a hard link to that path, given the state's bytes
// in place, so that it keeps that file's inode and birth time.
void materialize(const pc_state& state, const pc_snapshot& before, const std::string& dir,
                 const std::map<size_t, std::string>& linked);

// Removes every file under dir and keeps its directories: a state made in
// the recorded run's own directory finds the directories with the inodes
// the journal names (a directory cannot be hard-linked).
void clear_files_keep_dirs(const std::string& dir);

}  // namespace testing_support

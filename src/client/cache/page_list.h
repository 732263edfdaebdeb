// Bookkeeping of which byte ranges of a local cache file already hold the
// file's contents ("loaded") and which must still be fetched from the file's
// object ("unloaded").
//
// A PageList is a list of pages (runs of bytes with one status) in ascending
// offset order. Every mutating operation keeps these invariants:
//   - the pages tile [0, Size()) without gaps or overlaps;
//   - a page of length 0 occurs only as the sole page of the list (Init with
//     size 0); the list may also be empty (shrunk to 0 by Resize);
//   - after Compress, no two neighbouring pages have the same status.
// It never touches a file or the network.
//
// Not thread-safe: it has no lock of its own. Each CachedFile holds the list
// of its cache file and guards it with its `io` mutex (see cached_file.h), so
// every call is made with that file's `io` held.
//
// Ownership: the list owns its fdpage records and frees every record it
// removes. Records that GetUnloadedPages appends to a caller's list belong to
// the caller, who releases them with PageList::FreeList.
#ifndef ZELKFS_CLIENT_CACHE_PAGE_LIST_H_
#define ZELKFS_CLIENT_CACHE_PAGE_LIST_H_

#include <sys/types.h>

#include <cstddef>
#include <list>

// One page: a run of bytes of the cache file with one status.
struct fdpage {
  off_t offset;   // first byte of the page
  size_t length;  // number of bytes
  bool loaded;    // the cache file holds the file's data for the whole page

  fdpage(off_t start = 0, size_t size = 0, bool is_loaded = false)
      : offset(start), length(size), loaded(is_loaded) {}

  // End of the page (exclusive).
  off_t next() const { return offset + static_cast<off_t>(length); }
  // Last byte of the page; 0 for a page of length 0.
  off_t end() const { return length ? offset + static_cast<off_t>(length) - 1 : 0; }
};

// Records handed out by a list or gathered by GetUnloadedPages, in offset
// order.
using PageRefs = std::list<fdpage*>;

class PageList {
 public:
  // Frees every record of *list and leaves it empty.
  static void FreeList(PageRefs* list);

  // An empty list, then Init(size, is_loaded).
  explicit PageList(size_t size = 0, bool is_loaded = false);
  ~PageList();
  PageList(const PageList&) = delete;
  PageList& operator=(const PageList&) = delete;

  // Replaces the list by one page [0, size) with status is_loaded (a page of
  // length 0 when size is 0). Always true.
  bool Init(size_t size, bool is_loaded);
  // Frees every page; the list becomes empty.
  void Clear();
  // End of the last page; 0 for an empty list.
  size_t Size() const;

  // Grows the list by one page [Size(), size) with status is_loaded, or cuts
  // it to `size` (is_loaded then plays no part), then Compress(). A list of
  // size 0 is replaced by Init(size, is_loaded). Always true.
  bool Resize(size_t size, bool is_loaded);

  // Whether the range [start, start + size) is loaded; size 0 means up to the
  // end of the list. Bytes beyond the end of the list count as loaded.
  bool IsPageLoaded(off_t start = 0, size_t size = 0) const;

  // Sets the status of [start, start + size), growing the list as needed (an
  // unloaded gap when start lies beyond Size()); Compress() afterwards when
  // `compress` is set. Always true.
  bool SetPageLoadedStatus(off_t start, size_t size, bool is_loaded = true, bool compress = true);

  // The first unloaded page not wholly before `start`: its offset and whole
  // length into *offset and *length, and true. False, outputs untouched, when
  // there is none.
  bool FindUnloadedPage(off_t start, off_t* offset, size_t* length) const;

  // Number of unloaded bytes in [start, start + size); size 0 means up to the
  // end of the list (0 when start is at or beyond Size()).
  size_t GetTotalUnloadedPageSize(off_t start = 0, size_t size = 0) const;

  // Appends the unloaded parts of [start, start + size) (size 0: up to the
  // end of the list), clipped to the range, to *list as new unloaded records,
  // extending the last record of *list instead when it ends where a part
  // begins. Returns the number of records now in *list.
  int GetUnloadedPages(PageRefs* list, off_t start = 0, size_t size = 0) const;

  // Merges neighbouring pages of equal status. Always true.
  bool Compress();

  // Makes `pos` a page boundary by splitting the page that holds it. True
  // when `pos` is a boundary afterwards; false when no page holds it (`pos`
  // at or beyond Size(), or an empty list).
  bool Parse(off_t pos);

  // The pages, for inspection.
  const PageRefs& Pages() const { return pages; }

 private:
  // Calls visit(offset, length) for each unloaded part of [start, start +
  // size), size 0 meaning up to the end, in order.
  template <typename Visit>
  void ForEachUnloaded(off_t start, size_t size, Visit visit) const;

  PageRefs pages;
};

#endif  // ZELKFS_CLIENT_CACHE_PAGE_LIST_H_

/*
 * Keeps the loaded/unloaded byte map by splitting, relabelling and merging heap-allocated page
 * records. A status change inside the list cuts pages at both ends of the range with Parse and
 * relabels those in between; one that reaches or passes the end goes through Resize, which trims
 * or appends at the tail. Compress then joins neighbours of equal status. The queries walk the
 * pages in offset order and skip or stop by comparing offsets, so they depend on that order and on
 * there being no gaps.
 */
#include "client/cache/page_list.h"

#include <glog/logging.h>

#include <algorithm>

void PageList::FreeList(PageRefs* list) {
  for (fdpage* page : *list) delete page;
  list->clear();
}

PageList::PageList(size_t size, bool is_loaded) { Init(size, is_loaded); }

PageList::~PageList() { Clear(); }

bool PageList::Init(size_t size, bool is_loaded) {
  Clear();
  pages.push_back(new fdpage(0, size, is_loaded));
  return true;
}

void PageList::Clear() { FreeList(&pages); }

size_t PageList::Size() const {
  if (pages.empty()) return 0;
  return static_cast<size_t>(pages.back()->next());
}

bool PageList::Resize(size_t size, bool is_loaded) {
  const size_t total = Size();
  // Covers both an empty list and a sole page of length 0; appending behind the latter would leave
  // an empty page among others.
  if (total == 0) {
    Init(size, is_loaded);
  } else if (total < size) {
    pages.push_back(new fdpage(static_cast<off_t>(total), size - total, is_loaded));
    VLOG(2) << "Resize add off=" << total << " size=" << size - total << " loaded=" << is_loaded;
  } else if (total > size) {
    for (auto it = pages.begin(); it != pages.end();) {
      fdpage* page = *it;
      if (static_cast<size_t>(page->next()) <= size) {
        ++it;
      } else if (static_cast<size_t>(page->offset) < size) {
        page->length = size - static_cast<size_t>(page->offset);
        ++it;
      } else {
        VLOG(2) << "Resize remove off=" << page->offset << " size=" << page->length;
        delete page;
        it = pages.erase(it);
      }
    }
  }
  // Runs even when the size is unchanged, so pages left split by earlier calls are merged here.
  return Compress();
}

bool PageList::IsPageLoaded(off_t start, size_t size) const {
  const off_t end = start + static_cast<off_t>(size);
  for (const fdpage* page : pages) {
    // end() is the last byte, not one past it, so a page that stops at start - 1 is skipped.
    if (page->end() < start) continue;
    if (!page->loaded) return false;
    if (size != 0 && end <= page->next()) return true;
  }
  return true;
}

bool PageList::SetPageLoadedStatus(off_t start, size_t size, bool is_loaded, bool compress) {
  const size_t total = Size();
  const off_t end = start + static_cast<off_t>(size);
  const size_t ustart = static_cast<size_t>(start);
  // An end equal to Size() takes the tail branch: setting [0, 100) on 100 bytes empties the list,
  // then Init builds one new page.
  if (ustart < total && static_cast<size_t>(end) < total) {
    // With both cuts made, no page straddles start or end, so whole pages can be relabelled. For
    // size 0 both cuts fall together and the loop relabels nothing.
    Parse(start);
    Parse(end);
    for (fdpage* page : pages) {
      if (page->end() < start) continue;
      if (page->offset >= end) break;
      page->loaded = is_loaded;
      VLOG(2) << "SetPageLoadedStatus off=" << page->offset << " size=" << page->length
              << " loaded=" << is_loaded;
    }
  } else if (ustart < total) {
    // The range reaches the end: drop everything from start, then append it.
    Resize(ustart, false);
    Resize(static_cast<size_t>(end), is_loaded);
  } else if (ustart > total) {
    // An unloaded gap up to start, then the range.
    Resize(ustart, false);
    Resize(static_cast<size_t>(end), is_loaded);
  } else {
    Resize(static_cast<size_t>(end), is_loaded);
  }
  // Resize has already compressed in the tail branches, so `compress` decides only for a change
  // inside the list.
  if (compress) Compress();
  return true;
}

bool PageList::FindUnloadedPage(off_t start, off_t* offset, size_t* length) const {
  for (const fdpage* page : pages) {
    if (page->end() < start) continue;
    if (page->loaded) continue;
    *offset = page->offset;
    *length = page->length;
    return true;
  }
  return false;
}

template <typename Visit>
void PageList::ForEachUnloaded(off_t start, size_t size, Visit visit) const {
  const size_t total = Size();
  if (size == 0 && total > static_cast<size_t>(start)) size = total - static_cast<size_t>(start);
  const off_t end = start + static_cast<off_t>(size);
  for (const fdpage* page : pages) {
    if (page->next() <= start) continue;
    if (end <= page->offset) break;
    if (page->loaded) continue;
    // Clips to the range: for [5, 25) over [0,9]u [10,14]L [15,99]u the visits are (5, 5) and (15,
    // 10).
    const off_t s = std::max(start, page->offset);
    visit(s, static_cast<size_t>(std::min(end, page->next()) - s));
  }
}

size_t PageList::GetTotalUnloadedPageSize(off_t start, size_t size) const {
  size_t unloaded = 0;
  ForEachUnloaded(start, size, [&](off_t, size_t length) { unloaded += length; });
  return unloaded;
}

int PageList::GetUnloadedPages(PageRefs* list, off_t start, size_t size) const {
  ForEachUnloaded(start, size, [&](off_t offset, size_t length) {
    if (!list->empty() && list->back()->next() == offset) {
      list->back()->length += length;
    } else {
      list->push_back(new fdpage(offset, length, false));
    }
  });
  return static_cast<int>(list->size());
}

bool PageList::Compress() {
  if (pages.empty()) return true;
  auto prev = pages.begin();
  for (auto it = std::next(prev); it != pages.end();) {
    fdpage* last = *prev;
    fdpage* page = *it;
    if (last->loaded == page->loaded) {
      VLOG(2) << "Compress merge off=" << last->offset << " size=" << last->length
              << " next_size=" << page->length << " loaded=" << page->loaded;
      last->length += page->length;
      delete page;
      it = pages.erase(it);
    } else {
      prev = it;
      ++it;
    }
  }
  return true;
}

bool PageList::Parse(off_t pos) {
  for (auto it = pages.begin(); it != pages.end(); ++it) {
    fdpage* page = *it;
    if (page->offset == pos) return true;
    if (page->offset > pos || page->next() <= pos) continue;
    // offset < pos < end: split the page at pos.
    fdpage* head = new fdpage(page->offset, static_cast<size_t>(pos - page->offset), page->loaded);
    pages.insert(it, head);
    VLOG(2) << "Parse split off=" << page->offset << " size=" << page->length << " at=" << pos
            << " loaded=" << page->loaded;
    // Parse(40) on [0,99] gives a head of 40 bytes and leaves this record 60 bytes from offset 40.
    page->length -= head->length;
    page->offset = pos;
    return true;
  }
  return false;
}

/*
 * Table-driven tests of PageList that compare page layouts as short text. Build turns a layout
 * string into a real list and Render turns a list back into the string, so each case reads as a
 * starting layout, calls and expected layouts. The small factory functions wrap a PageList call in
 * an Op that runs later and returns its result as text. The single test runs each case's steps in
 * order on one shared list, checking the result, the layout and, through TilingError, that the
 * pages cover the list without gaps or overlaps.
 */
#include "client/cache/page_list.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// "[0,9]u [10,14]L": each page as its offset and last byte, u(nloaded) or
// L(oaded). A page of length 0 shows as "[0,-1]".
std::string Render(const PageRefs& pages) {
  std::string out;
  for (const fdpage* p : pages) {
    if (!out.empty()) out += " ";
    // Worked out from offset and length instead of end(), which gives 0 for a page of length 0 and
    // would make it look like the one-byte page [0,0].
    out += "[" + std::to_string(p->offset) + "," +
           std::to_string(p->offset + static_cast<off_t>(p->length) - 1) + "]" +
           (p->loaded ? "L" : "u");
  }
  return out;
}

// Empty when the pages tile [0, Size()); otherwise what is wrong.
std::string TilingError(const PageList& pl) {
  const PageRefs& pages = pl.Pages();
  off_t next = 0;
  for (const fdpage* p : pages) {
    if (p->offset != next)
      return "page at " + std::to_string(p->offset) + ", expected " + std::to_string(next);
    if (p->length == 0 && pages.size() != 1) return "empty page among others";
    next = p->next();
  }
  if (static_cast<size_t>(next) != pl.Size()) return "Size() disagrees with the pages";
  return "";
}

// Builds the list that Render would show as `text`, through the list's own
// operations (an uncompressed list needs Parse and uncompressed status changes).
std::unique_ptr<PageList> Build(const std::string& text) {
  std::vector<fdpage> want;
  std::istringstream in(text);
  std::string token;
  while (in >> token) {
    long first = 0, last = 0;
    char status = 0;
    if (sscanf(token.c_str(), "[%ld,%ld]%c", &first, &last, &status) != 3) {
      // Records the failure and carries on, since gtest's ASSERT macros cannot be used in a
      // function that returns a value; the test checks for the null afterwards.
      ADD_FAILURE() << "bad page text " << token;
      return nullptr;
    }
    // last is inclusive, hence the + 1: [10,14] has length 5 and [0,-1] has length 0.
    want.emplace_back(first, static_cast<size_t>(last - first + 1), status == 'L');
  }
  if (want.empty()) {
    // Starts from one byte because Resize(0) on a list of size 0 would install a page of length 0;
    // cutting one byte to 0 removes the page and leaves the list empty.
    auto pl = std::make_unique<PageList>(1, false);
    pl->Resize(0, false);
    return pl;
  }
  auto pl = std::make_unique<PageList>(want.back().next(), want.back().loaded);
  // Boundaries come first, so that equal neighbours such as [0,9]u [10,19]u exist as separate
  // pages before any status is set.
  for (size_t i = 1; i < want.size(); i++) pl->Parse(want[i].offset);
  // The last page has its status from the constructor and must be left out: setting a range that
  // reaches Size() goes through Resize, which compresses and would merge the splits just made.
  // Passing false keeps the inner changes from merging them too.
  for (size_t i = 0; i + 1 < want.size(); i++) {
    pl->SetPageLoadedStatus(want[i].offset, want[i].length, want[i].loaded, false);
  }
  return pl;
}

std::string Bool(bool b) { return b ? "true" : "false"; }

using Op = std::function<std::string(PageList*)>;

// One call on the list under test. Both expectations are text, so a single table can hold calls
// with bool, count and composite results.
struct Step {
  std::string call;    // for the failure message
  Op op;               // runs the call, renders its result
  std::string result;  // expected rendered result
  std::string pages;   // expected pages afterwards
};

// A starting layout, in Render's format, and steps that share one list: each step starts from the
// pages its predecessor left.
struct Case {
  std::string name;
  std::string initial;
  std::vector<Step> steps;
};

// Captures by value because the Op runs after this function has returned, when a reference to its
// parameters would dangle. The factories below that take parameters do the same.
Op Resize(size_t size, bool loaded) {
  return [=](PageList* pl) { return Bool(pl->Resize(size, loaded)); };
}
Op Set(off_t start, size_t size, bool loaded, bool compress = true) {
  return [=](PageList* pl) { return Bool(pl->SetPageLoadedStatus(start, size, loaded, compress)); };
}
Op SizeOf() {
  return [](PageList* pl) { return std::to_string(pl->Size()); };
}
Op Compress() {
  return [](PageList* pl) { return Bool(pl->Compress()); };
}
Op Parse(off_t pos) {
  return [=](PageList* pl) { return Bool(pl->Parse(pos)); };
}
Op Loaded(off_t start, size_t size) {
  return [=](PageList* pl) { return Bool(pl->IsPageLoaded(start, size)); };
}
Op Unloaded(off_t start, size_t size) {
  return [=](PageList* pl) { return std::to_string(pl->GetTotalUnloadedPageSize(start, size)); };
}
Op Find(off_t start) {
  return [=](PageList* pl) {
    // Marker values that no expected hit uses; a miss must leave them alone and so renders as
    // "false -7+7".
    off_t offset = -7;
    size_t length = 7;
    bool found = pl->FindUnloadedPage(start, &offset, &length);
    return Bool(found) + " " + std::to_string(offset) + "+" + std::to_string(length);
  };
}
// GetUnloadedPages into a caller list that already holds `prefill`; renders
// the count and the caller's list.
Op Runs(off_t start, size_t size, const std::string& prefill = "") {
  return [=](PageList* pl) {
    PageRefs list;
    std::unique_ptr<PageList> pre = Build(prefill);
    if (!prefill.empty()) {
      // Copies the records, since pre frees its own when it goes out of scope and FreeList below
      // frees those in list.
      for (const fdpage* p : pre->Pages()) list.push_back(new fdpage(*p));
    }
    // The count includes the prefilled records: with [0,4]u in the list, asking for [5, 15)
    // extends that record and gives 1, while [6, 16) leaves a gap and gives 2.
    int n = pl->GetUnloadedPages(&list, start, size);
    std::string out = std::to_string(n) + (list.empty() ? "" : " ") + Render(list);
    PageList::FreeList(&list);
    EXPECT_TRUE(list.empty());
    return out;
  };
}

// Query steps repeat the layout they started from as the expected pages, which checks that a query
// changes nothing.
TEST(PageListTest, Cases) {
  // Loaded bytes in the middle of unloaded ones, so ranges can start, end or lie in either status.
  // Of its 100 bytes, 10 + 85 = 95 are unloaded.
  const std::string kSplit = "[0,9]u [10,14]L [15,99]u";
  // Worked case, "set across inner boundaries": Set(5,30,u) cuts at 5 and 35, giving [0,4]L [5,9]L
  // [10,19]u [20,29]L [30,34]u [35,39]u; bytes 5 to 34 become unloaded, and Compress joins them
  // with [35,39]u into [5,39]u.
  const std::vector<Case> cases = {
      {"constructed empty",
       "[0,-1]u",
       {{"Size()", SizeOf(), "0", "[0,-1]u"},
        {"Resize(100,false)", Resize(100, false), "true", "[0,99]u"},
        {"Size()", SizeOf(), "100", "[0,99]u"}}},
      {"constructed loaded", "[0,99]L", {{"Size()", SizeOf(), "100", "[0,99]L"}}},
      {"zero page replaced by init",
       "[0,-1]L",
       {{"Resize(0,false)", Resize(0, false), "true", "[0,-1]u"}}},
      {"shrink to zero then grow",
       "[0,99]u",
       {{"Resize(0,true)", Resize(0, true), "true", ""},
        {"Size()", SizeOf(), "0", ""},
        {"Resize(50,true)", Resize(50, true), "true", "[0,49]L"}}},
      {"shrink cuts a page",
       "[0,9]L [10,19]u",
       {{"Resize(15,true)", Resize(15, true), "true", "[0,9]L [10,14]u"}}},
      {"shrink to a boundary",
       "[0,9]L [10,19]u",
       {{"Resize(10,false)", Resize(10, false), "true", "[0,9]L"}}},
      {"shrink drops several pages",
       "[0,9]L [10,19]u [20,29]L",
       {{"Resize(5,false)", Resize(5, false), "true", "[0,4]L"}}},
      {"same size merges",
       "[0,9]u [10,19]u [20,29]L",
       {{"Resize(30,true)", Resize(30, true), "true", "[0,19]u [20,29]L"}}},
      {"grow appends and merges",
       "[0,9]L",
       {{"Resize(30,false)", Resize(30, false), "true", "[0,9]L [10,29]u"},
        {"Resize(40,false)", Resize(40, false), "true", "[0,9]L [10,39]u"},
        {"Resize(50,true)", Resize(50, true), "true", "[0,9]L [10,39]u [40,49]L"}}},
      {"set inside",
       "[0,99]u",
       {{"Set(10,5,L)", Set(10, 5, true), "true", kSplit},
        {"Set(10,5,L) again", Set(10, 5, true), "true", kSplit},
        {"Set(0,10,L)", Set(0, 10, true), "true", "[0,14]L [15,99]u"}}},
      {"set across inner boundaries",
       "[0,9]L [10,19]u [20,29]L [30,39]u",
       {{"Set(5,30,u)", Set(5, 30, false), "true", "[0,4]L [5,39]u"}}},
      {"set without compress, then compress",
       "[0,99]u",
       {{"Set(10,5,L,nc)", Set(10, 5, true, false), "true", kSplit},
        {"Set(10,5,u,nc)", Set(10, 5, false, false), "true", "[0,9]u [10,14]u [15,99]u"},
        {"Compress()", Compress(), "true", "[0,99]u"}}},
      {"set of size 0 inside",
       kSplit,
       {{"Set(12,0,u)", Set(12, 0, false), "true", kSplit},
        {"Set(0,0,L)", Set(0, 0, true), "true", kSplit}}},
      {"set past the end, gap merges",
       "[0,99]u",
       {{"Set(200,10,L)", Set(200, 10, true), "true", "[0,199]u [200,209]L"}}},
      {"set past the end, gap stays",
       "[0,99]L",
       {{"Set(200,10,L)", Set(200, 10, true), "true", "[0,99]L [100,199]u [200,209]L"}}},
      {"set across the end",
       "[0,49]L [50,99]u",
       {{"Set(90,20,L)", Set(90, 20, true), "true", "[0,49]L [50,89]u [90,109]L"},
        {"Set(40,70,L)", Set(40, 70, true), "true", "[0,109]L"}}},
      {"set up to the end", "[0,99]u", {{"Set(0,100,L)", Set(0, 100, true), "true", "[0,99]L"}}},
      {"set at the end",
       "[0,99]u",
       {{"Set(100,10,L)", Set(100, 10, true), "true", "[0,99]u [100,109]L"},
        {"Set(110,0,L)", Set(110, 0, true), "true", "[0,99]u [100,109]L"}}},
      {"set on a zero page", "[0,-1]u", {{"Set(0,10,L)", Set(0, 10, true), "true", "[0,9]L"}}},
      {"set on an empty list", "", {{"Set(5,5,L)", Set(5, 5, true), "true", "[0,4]u [5,9]L"}}},
      {"unloaded runs",
       kSplit,
       {{"Runs(5,20)", Runs(5, 20), "2 [5,9]u [15,24]u", kSplit},
        {"Runs(0,0)", Runs(0, 0), "2 [0,9]u [15,99]u", kSplit},
        {"Runs(10,5)", Runs(10, 5), "0", kSplit},
        {"Runs(50,1000)", Runs(50, 1000), "1 [50,99]u", kSplit},
        {"Runs(100,0)", Runs(100, 0), "0", kSplit},
        {"Runs(150,0)", Runs(150, 0), "0", kSplit}}},
      {"unloaded runs of an uncompressed list",
       "[0,9]u [10,19]u",
       {{"Runs(5,20)", Runs(5, 20), "1 [5,19]u", "[0,9]u [10,19]u"}}},
      {"unloaded runs join the caller's list",
       "[0,99]u",
       {{"Runs(5,10) after [0,4]", Runs(5, 10, "[0,4]u"), "1 [0,14]u", "[0,99]u"},
        {"Runs(6,10) after [0,4]", Runs(6, 10, "[0,4]u"), "2 [0,4]u [6,15]u", "[0,99]u"}}},
      {"unloaded total",
       kSplit,
       {{"Unloaded(0,0)", Unloaded(0, 0), "95", kSplit},
        {"Unloaded(5,20)", Unloaded(5, 20), "15", kSplit},
        {"Unloaded(10,5)", Unloaded(10, 5), "0", kSplit},
        {"Unloaded(98,10)", Unloaded(98, 10), "2", kSplit},
        {"Unloaded(100,0)", Unloaded(100, 0), "0", kSplit},
        {"Unloaded(200,0)", Unloaded(200, 0), "0", kSplit}}},
      {"unloaded total of an empty list", "", {{"Unloaded(0,0)", Unloaded(0, 0), "0", ""}}},
      {"parse",
       "[0,99]u",
       {{"Parse(0)", Parse(0), "true", "[0,99]u"},
        {"Parse(100)", Parse(100), "false", "[0,99]u"},
        {"Parse(40)", Parse(40), "true", "[0,39]u [40,99]u"},
        {"Parse(40) again", Parse(40), "true", "[0,39]u [40,99]u"},
        {"Parse(1)", Parse(1), "true", "[0,0]u [1,39]u [40,99]u"},
        {"Parse(99)", Parse(99), "true", "[0,0]u [1,39]u [40,98]u [99,99]u"}}},
      {"parse of an empty list", "", {{"Parse(0)", Parse(0), "false", ""}}},
      {"is loaded",
       "[0,9]L [10,14]u [15,99]L",
       {{"Loaded(0,10)", Loaded(0, 10), "true", "[0,9]L [10,14]u [15,99]L"},
        {"Loaded(9,1)", Loaded(9, 1), "true", "[0,9]L [10,14]u [15,99]L"},
        {"Loaded(5,10)", Loaded(5, 10), "false", "[0,9]L [10,14]u [15,99]L"},
        {"Loaded(14,1)", Loaded(14, 1), "false", "[0,9]L [10,14]u [15,99]L"},
        {"Loaded(0,0)", Loaded(0, 0), "false", "[0,9]L [10,14]u [15,99]L"},
        {"Loaded(15,0)", Loaded(15, 0), "true", "[0,9]L [10,14]u [15,99]L"},
        {"Loaded(90,50)", Loaded(90, 50), "true", "[0,9]L [10,14]u [15,99]L"},
        {"Loaded(200,5)", Loaded(200, 5), "true", "[0,9]L [10,14]u [15,99]L"}}},
      {"find unloaded",
       "[0,9]L [10,14]u [15,99]L [100,109]u",
       {{"Find(0)", Find(0), "true 10+5", "[0,9]L [10,14]u [15,99]L [100,109]u"},
        {"Find(12)", Find(12), "true 10+5", "[0,9]L [10,14]u [15,99]L [100,109]u"},
        {"Find(15)", Find(15), "true 100+10", "[0,9]L [10,14]u [15,99]L [100,109]u"},
        {"Find(110)", Find(110), "false -7+7", "[0,9]L [10,14]u [15,99]L [100,109]u"}}},
      {"compress runs",
       "[0,9]u [10,19]u [20,29]L [30,39]L [40,49]L [50,59]u",
       {{"Compress()", Compress(), "true", "[0,19]u [20,49]L [50,59]u"}}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE("case: " + c.name);
    std::unique_ptr<PageList> pl = Build(c.initial);
    ASSERT_NE(nullptr, pl);
    // Checks Build before relying on it: if the starting layout were wrong, the steps'
    // expectations would mean nothing. A failed ASSERT ends the whole test, so later cases do not
    // run, whereas the EXPECTs below let the remaining steps go on.
    ASSERT_EQ(c.initial, Render(pl->Pages()));
    ASSERT_EQ("", TilingError(*pl));
    for (const Step& s : c.steps) {
      SCOPED_TRACE("step: " + s.call);
      EXPECT_EQ(s.result, s.op(pl.get()));
      EXPECT_EQ(s.pages, Render(pl->Pages()));
      EXPECT_EQ("", TilingError(*pl));
    }
  }
}

}  // namespace

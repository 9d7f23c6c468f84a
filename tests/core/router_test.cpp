// Which row of the route tables answers a request: the most specific shape,
// the method, the "*" fallbacks, the Miss of a resource and the body class.
#include <gtest/gtest.h>

#include "core/router.hpp"

namespace odx {
namespace {

// The name only labels a row for the reader: it is dropped, and each call returns the same empty
// handler. Rows therefore can't be told apart by what they run, so the tests compare row addresses
// instead. The "*" fallback rows carry nullptr in its place, which is fine here because matching
// never runs a handler.
RouteFn named(const char*) {
  return [](H&, Conn&, const ApiCall&) {};
}

// The cases below refer to these tables and rows by position, so a row inserted in the middle
// shifts the indexes after it; append, or renumber the cases. Each call builds a fresh copy, so a
// row pointer is only comparable with rows of the same returned vector.
std::vector<RouteTable> tables() {
  return {
      {"plans",
       Miss::refuse,
       {
           {"GET", "prices", kSignedIn, BodyClass::none, named("prices")},
           {"GET", "", kSignedIn, BodyClass::none, named("list")},
           {"POST", "", "w", BodyClass::normal, named("create")},
           {"PUT", ":id", "w", BodyClass::normal, named("edit")},
           {"DELETE", ":id", "w", BodyClass::none, named("delete")},
           {"POST", ":id/done", "w", BodyClass::normal, named("done")},
           {"*", "locked/*", kPublic, BodyClass::normal, nullptr},
       }},
      {"files",
       Miss::refuse,
       {
           {"GET", ":id", kSignedIn, BodyClass::none, named("download")},
           {"POST", "", "w", BodyClass::big, named("upload")},
           {"PUT", "note", "w", BodyClass::normal, named("note")},
       }},
      {"store",
       Miss::unknown,
       {
           {"POST", "", "admin", BodyClass::file, named("restore")},
           {"*", "", "admin", BodyClass::normal, nullptr},
           {"GET", "auto", "admin", BodyClass::none, named("auto")},
           {"*", "auto/*", kPublic, BodyClass::normal, nullptr, {404, "unknown endpoint"}},
       }},
      {"store",  // a second component's rows under the same resource
       Miss::unknown,
       {{"GET", "open/*", kSignedIn, BodyClass::none, named("open")}}},
  };
}

TEST(Router, TheMostSpecificShapeAndTheMethodPickTheRow) {
  // Matches come back as pointers into this vector, so it has to stay alive and unchanged for the
  // whole loop.
  const std::vector<RouteTable> t = tables();
  // The row a case expects, by table and row index; -1 for none.
  struct Case {
    const char* method;
    const char* path;
    ApiTarget::Kind kind;
    int table, row;
    // The class expected for this request, which can differ from the row's own: DELETE on "auto"
    // expects none from the same normal row that gives a POST normal. A refused PUT or POST has no
    // row and takes the largest class of its resource, so PUT /api/files/3 expects big.
    BodyClass body;
    // The resource's largest class counts across all its tables: GET /api/store/open expects true
    // although its own table holds only a none row, because the other "store" table has a file
    // row.
    bool big;
  } cases[] = {
      {"GET", "/api/plans", ApiTarget::row, 0, 1, BodyClass::none, false},
      {"POST", "/api/plans", ApiTarget::row, 0, 2, BodyClass::normal, false},
      {"GET", "/api/plans/prices", ApiTarget::row, 0, 0, BodyClass::none, false},
      // a word takes the path from ":id": other methods there are refused
      {"DELETE", "/api/plans/prices", ApiTarget::refuse, -1, -1, BodyClass::none, false},
      {"PUT", "/api/plans/prices", ApiTarget::refuse, -1, -1, BodyClass::normal, false},
      {"PUT", "/api/plans/7", ApiTarget::row, 0, 3, BodyClass::normal, false},
      // no word of that length: ":id" takes "prices" too
      {"POST", "/api/plans/prices/done", ApiTarget::row, 0, 5, BodyClass::normal, false},
      {"GET", "/api/plans/7/done", ApiTarget::refuse, -1, -1, BodyClass::none, false},
      {"GET", "/api/plans/7/done/x", ApiTarget::refuse, -1, -1, BodyClass::none, false},
      // a "*" row keeps what it takes, even where ":id" rows would match
      {"POST", "/api/plans/locked/done", ApiTarget::row, 0, 6, BodyClass::normal, false},
      {"PUT", "/api/plans/locked", ApiTarget::row, 0, 6, BodyClass::normal, false},
      // the resource's largest body class is the limit of its reads and misses
      {"GET", "/api/files/3", ApiTarget::row, 1, 0, BodyClass::none, true},
      {"POST", "/api/files", ApiTarget::row, 1, 1, BodyClass::big, true},
      {"PUT", "/api/files/note", ApiTarget::row, 1, 2, BodyClass::normal, false},
      {"PUT", "/api/files/3", ApiTarget::refuse, -1, -1, BodyClass::big, true},
      {"POST", "/api/store", ApiTarget::row, 2, 0, BodyClass::file, false},
      {"PUT", "/api/store", ApiTarget::row, 2, 1, BodyClass::normal, false},
      {"GET", "/api/store/auto", ApiTarget::row, 2, 2, BodyClass::none, true},
      {"DELETE", "/api/store/auto", ApiTarget::row, 2, 3, BodyClass::none, true},
      {"POST", "/api/store/auto/x/y", ApiTarget::row, 2, 3, BodyClass::normal, false},
      {"GET", "/api/store/open", ApiTarget::row, 3, 0, BodyClass::none, true},
      {"GET", "/api/store/open/a/b", ApiTarget::row, 3, 0, BodyClass::none, true},
      // an unknown miss is answered before the body
      {"POST", "/api/store/open", ApiTarget::unknown, -1, -1, BodyClass::none, false},
      {"GET", "/api/store/else", ApiTarget::unknown, -1, -1, BodyClass::none, false},
      {"GET", "/api/nothing", ApiTarget::unknown, -1, -1, BodyClass::none, false},
      {"GET", "/api", ApiTarget::unknown, -1, -1, BodyClass::none, false},
  };
  for (const Case& c : cases) {
    // Several cases share a path and differ only in method, so a failure has to print both.
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    ApiTarget got = match_route(t, c.method, path_segments(c.path));
    EXPECT_EQ(got.kind, c.kind);
    // The table index is tested first so that -1 never reaches the vectors.
    const ApiRoute* want = c.table < 0 ? nullptr : &t[c.table].rows[c.row];
    EXPECT_EQ(got.route, want);
    // An unknown target has no body class worth checking; the none and false in those cases only
    // fill the struct.
    if (c.kind == ApiTarget::row || c.kind == ApiTarget::refuse) {
      EXPECT_EQ(got.body, c.body);
      EXPECT_EQ(got.big_limit, c.big);
    }
  }
}

TEST(Router, CoreAnsweredPathsAndTheTicketAreNoTableRows) {
  Core core(Config{});
  // This "*" row would take GET /api/events if the tables were asked, so the none expected below
  // shows that the core's own paths win over a component's rows.
  core.add_routes({"events", Miss::refuse, {{"GET", "*", kSignedIn, BodyClass::none, named("x")}}});
  for (const char* p : {"/api/health", "/api/setup/state", "/api/events", "/", "/static/app.js", "/apix"})
    EXPECT_EQ(find_api_target(core, "GET", p, path_segments(p)).kind, ApiTarget::none) << p;
  // The only "events" row is a GET, so through the table this POST would be a miss; it has to be
  // recognised ahead of it.
  EXPECT_EQ(find_api_target(core, "POST", "/api/events/ticket", path_segments("/api/events/ticket")).kind,
            ApiTarget::ticket);
  // A doubled slash is not folded into /api/health: the path stays under /api but names nothing
  // there.
  EXPECT_EQ(find_api_target(core, "GET", "/api//health", path_segments("/api//health")).kind, ApiTarget::unknown);
}

TEST(Router, TablesThatContradictThemselvesAreRefusedAtStartUp) {
  Core core(Config{});
  // A valid table first, which fixes the Miss of "x" for the next check.
  core.add_routes({"x", Miss::refuse, {{"GET", "", kSignedIn, BodyClass::none, named("x")}}});
  // Tables may share a resource only if they agree on its Miss; the clash throws even with no rows
  // to add.
  EXPECT_THROW(core.add_routes({"x", Miss::unknown, {}}), std::logic_error);
  // A GET row may not declare a body. The "y" tables all use the same Miss, so each can only fail
  // for its row.
  EXPECT_THROW(core.add_routes({"y", Miss::refuse, {{"GET", "", kSignedIn, BodyClass::normal, named("y")}}}),
               std::logic_error);
  // The reverse case: a POST row has to name a body class other than none.
  EXPECT_THROW(core.add_routes({"y", Miss::refuse, {{"POST", "", kSignedIn, BodyClass::none, named("y")}}}),
               std::logic_error);
  // The body class is acceptable here, which leaves the unsupported method as the cause.
  EXPECT_THROW(core.add_routes({"y", Miss::refuse, {{"PATCH", "", kSignedIn, BodyClass::normal, named("y")}}}),
               std::logic_error);
}

}  // namespace
}  // namespace odx

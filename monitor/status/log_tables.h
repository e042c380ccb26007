#pragma once
// The activity log's database side: reading a log table for the first load and
// emptying tables on Clear Log. Table names go into statements only as quoted
// identifiers; each statement opens its own connection, and every failure ends
// the operation quietly (the list simply starts empty, a table stays as it is).
#include <cstddef>
#include <string>
#include <vector>

#include "common/config/settings_schema.h"
#include "monitor/model/model.h"

namespace quorin::monitor {

// The newest rows of a log table that the activity list keeps, as activity records
// (their first nine columns), oldest first; empty when the source cannot be reached
// or read.
std::vector<ActivityRecord> ReadLogTable(const LogSettings& log, const std::string& table);

// The first `fields` columns of the `newest` latest rows of a table (by its first
// column, the timestamp), as text, oldest first; empty when the source cannot be
// reached or read.
std::vector<std::vector<std::string>> ReadTableRows(const LogSettings& log, const std::string& table, int fields,
                                                    size_t newest);

// "delete from" each table; true when every statement ran.
bool ClearLogTables(const LogSettings& log, const std::vector<std::string>& tables);

}  // namespace quorin::monitor

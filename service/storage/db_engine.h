// The gateway's database: making sure it exists with its tables and indexes
// (`PrepareDatabase`), and the PostgreSQL server the gateway can run itself.
//
// Managed server ("db_engine" "start" = "1"): `CreateDBCluster` makes the
// data folder with initdb (owned by the unprivileged account when the service
// runs as root); the server runs as `postgres -D <folder> -p <port> -k
// <folder>` and listens only on a unix socket inside its private folder. It
// is started, watched and stopped by the database engine's own long-lived
// thread: a server that exits is logged, the pool counts as down, and it is
// started again after 5 s, backing off to 60 s.
//
// External server ("start" = "0"): nothing is started; "connect" names it.
// Several gateways may share it: preparation runs under an advisory lock and
// "already exists" counts as done. Lists and statistics work shared; the
// quarantine and history indexes do not yet (their ids are unique per
// gateway only and the files they point at are local to it).
//
// Either way `StartDBEngine` waits only while there is reason (a managed
// server whose process lives, up to 30 s; an external server, one attempt)
// and then goes on without a database: the pool lends nothing until the
// server answers. The engine thread checks the server every 5 s; when it
// answers again the database is prepared if it was not yet.
//
// Threads: StartDBEngine, PrepareDatabase and StopDBEngine run on the
// engine's start and stop path (PrepareDatabase also on the start-up thread
// after a dump import). Errors are logged ("!DBError: " lines and errors).
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/storage/pg_database.h"

class TCVConfig;
class TSQLConfig;

// The statements of "sql.xml": (name, statement) in file order.
struct TDBSchema {
  std::vector<std::pair<std::string, std::string>> tables, indexes;
};
TDBSchema SchemaFromConfig(const TSQLConfig& sql);

struct TDBEngineSettings {
  bool manage = true;          // run the server ourselves
  std::string pgBinPath;       // folder of initdb and postgres, ending with "/"
  std::string pgPath;          // the managed server's data folder, ending with "/"
  std::string cfgPath;         // the configuration folder (the old cluster's parent)
  std::string logsPath;        // "pgsql.log" goes here
  bool importPending = false;  // a dump waits: the caller prepares after the import
  std::optional<int> port;     // "connect" "port"; absent: from the data folder (managed) or 5432
  TPGSettings connect;         // the rest of "connect" (host, user, password, db_name, timeout)
  TDBSchema schema;
};
TDBEngineSettings DBEngineSettingsFromConfig(const TCVConfig& config, const std::string& pgBinPath);

// Starts the database engine: the managed server (when configured) and the
// process-wide pool. True when the database answered and is prepared (or,
// with a pending import, answered); false: the gateway runs without it for
// now and the engine thread keeps trying.
bool StartDBEngine(const TDBEngineSettings& settings);
// Creates the database if missing, then the missing tables and indexes, and
// widens old columns; the pool then lends connections. True on success.
bool PrepareDatabase();
// Destroys the pool and stops the managed server (fast shutdown, reaped).
void StopDBEngine();
// Where the running engine's server listens (socket folder or host, port).
bool DBEngineAddress(std::string& host, int& port);

// The same preparation on a server of one's choosing (tools, tests).
bool PrepareDatabase(const TPGSettings& settings, const TDBSchema& schema);

// Makes the data folder `pgPath` with initdb unless it holds a
// "postgresql.conf"; the server's output goes to `logFile`. `stop` (may be
// null) ends the wait for initdb.
bool CreateDBCluster(const std::string& pgBinPath, const std::string& pgPath,
                     const std::string& logFile, const std::atomic<bool>* stop = nullptr);

// The "port" setting of `pgPath` + "postgresql.conf": comments skipped, the
// last setting wins, the value ends at a blank, TAB or "#"; 5432 without one.
// -1 (and a "!DBError") when the file is missing or the value is not a port.
int ReadEnginePort(const std::string& pgPath);

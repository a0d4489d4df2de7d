// What the pool in db.cpp needs of a database engine: connections that run
// SQL texts with "?" parameters, the statements that open transactions, and
// the engine's own schema. Two engines: SQLite (sqlite.cpp), the embedded
// default, and PostgreSQL (postgres.cpp), a server that several Orvanta
// servers share. Only the db component sees this header.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "db/db.h"

namespace orvanta::db {

// One connection of an engine; used by one thread at a time.
class Conn {
 public:
  virtual ~Conn() = default;
  // Runs every statement of `sql` in order, each binding its parameters from
  // the front of what is left of `args`; with `rows` set, the rows of the
  // last statement are collected there.
  virtual Result<ExecResult> Run(std::string_view sql, const Args& args, Rows* rows) = 0;
  // A transaction is open on the connection.
  virtual bool InTransaction() = 0;
  // The connection may be handed to the next user (not broken).
  virtual bool Usable() = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;
  virtual Driver driver() const = 0;
  // A new connection, ready for use; failures wrapped "failed to connect to database".
  virtual Result<std::unique_ptr<Conn>> Open() = 0;
  // The statements that begin a write and a read transaction.
  virtual std::string_view BeginWrite() const = 0;
  virtual std::string_view BeginRead() const = 0;
  // The engine takes one writer at a time, so this process queues its
  // writers (WriteGate) rather than letting them race for the lock.
  virtual bool OneWriter() const = 0;
  // Connections open at most at once (0: no bound).
  virtual size_t MaxOpen() const = 0;
  // Idle connections kept when handed back; more are closed.
  virtual size_t MaxIdle() const = 0;
  // The tables and the columns added since.
  virtual Status CreateSchema(Executor& db) = 0;
  // CreateSchema runs in a write transaction of its own (else on the DB).
  virtual bool SchemaInTransaction() const = 0;
  virtual Status Checkpoint(Executor& db) = 0;
  // See DB::Listen.
  virtual Result<std::unique_ptr<Listener>> Listen(std::string channel, std::function<void()> onNotice) = 0;
};

Result<std::unique_ptr<Engine>> NewSQLiteEngine(const std::string& path);
Result<std::unique_ptr<Engine>> NewPostgresEngine(const std::string& url);

// Statement groups run in order, stopping at the first failure (wrapped:
// "failed to create <name>: <cause>").
struct Table {
  std::string_view name;
  std::string_view sql;
};
Status CreateAll(Executor& db, std::span<const Table> group);

}  // namespace orvanta::db

// Demo of the runtime foundation: brings up the statistics, text-dump and memory-pool managers,
// uses a pool and a text dump, and prints every statistics table with its rows.
#include <cstdio>
#include <cstring>

#include "core/orv_mem_pool.h"
#include "core/orv_stat.h"
#include "core/orv_string.h"
#include "core/orv_text_dump.h"
#include "core/orv_vector.h"

namespace {

void DumpDemoState(void* ctx, char* buf, size_t size) {
  std::snprintf(buf, size, "demo dump: %d blocks in use", *static_cast<int*>(ctx));
}

void PrintTable(const char* name) {
  refcount::reffed_ptr<orv::OrvStatTable> table;
  if (orv::OrvStatMgr::FindTable(name, &table) != orv::kOrvErrNone) {
    return;
  }
  const orv::OrvStatRecDesc* desc = table->desc();
  std::printf("%s (%u rows)\n", name, table->GetRowCount());
  for (int i = 0;; ++i) {
    refcount::reffed_ptr<orv::OrvStatRow> row;
    if (table->GetRow(i, &row) != orv::kOrvErrNone) {
      break;
    }
    orv::OrvStatData data;
    if (data.CreateSnapshot(table.get(), row.get()) != orv::kOrvErrNone) {
      continue;
    }
    std::printf("  ");
    for (uint64_t c = 0; c < desc->col_count; ++c) {
      const orv::OrvStatColDesc& col = desc->col_list[c];
      char text[1100];
      if (orv::OrvStatGetValStr(data.buf(), col.size, col.offset, col.type, sizeof(text), true, text,
                                nullptr) == orv::kOrvErrNone) {
        std::printf("%s=%s  ", col.name, text);
      }
    }
    std::printf("\n");
  }
}

}  // namespace

int main() {
  if (orv::OrvTextDumpMgr::Init() != orv::kOrvErrNone ||
      orv::OrvMemPoolMgr::Init() != orv::kOrvErrNone) {
    std::fprintf(stderr, "orv-demo: start-up failed\n");
    return 1;
  }
  refcount::reffed_ptr<orv::OrvMemPool> pool;
  orv::OrvMemPoolMgr::inst_->InstCreatePool("Demo blocks", 64, orv::kOrvHeapMain, &pool);
  int in_use = 0;
  void* blocks[3] = {};
  for (void*& b : blocks) {
    b = pool->Alloc();
    in_use += b != nullptr ? 1 : 0;
  }
  pool->Free(blocks[2]);
  --in_use;
  orv::OrvTextDumpMgr::inst_->RegisterDumpCallback("demo_dump", &DumpDemoState, &in_use);

  orv::OrvVector<orv::OrvString, orv::kOrvHeapMain> names;
  orv::OrvStatMgr::ListTables(&names);
  std::printf("statistics tables, newest first:\n");
  for (const orv::OrvString& n : names) {
    PrintTable(n.c_str());
  }

  orv::OrvTextDumpMgr::inst_->UnregisterDumpCallback("demo_dump");
  pool->Free(blocks[0]);
  pool->Free(blocks[1]);
  pool.reset();
  orv::OrvMemPoolMgr::Deinit();
  orv::OrvTextDumpMgr::Deinit();
  return 0;
}

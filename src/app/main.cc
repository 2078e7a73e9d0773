/*
 * Tunes the allocator before anything else runs, then lets the root command parse the arguments
 * and supply the exit code.
 */
#include "app/cli.h"
#include "app/server_run.h"
#include "kit/allocator.h"

int main(int argc, char** argv) {
  qmhub::TuneAllocator();
  auto cmd = qmhub::cli::RootCommand({
      .Name = "qmhub-server",
      .Short = "Quillmar Hub control-plane server",
      .Long = "",
      .Run = qmhub::app::Run,
  });
  return qmhub::cli::Main(*cmd, argc, argv);
}

#include "app/cli.h"
#include "app/server_run.h"

int main(int argc, char** argv) {
  auto cmd = qmhub::cli::RootCommand({
      .Name = "qmhub-server",
      .Short = "Quillmar Hub control-plane server",
      .Long = "",
      .Run = qmhub::app::Run,
  });
  return qmhub::cli::Main(*cmd, argc, argv);
}

// Memory of rendering an agent template whose text would grow far past the
// prompt limit (100,000 {{v}} with a 2 KB value: 200 MB unchecked). Each case
// runs in a child of its own and reports its peak resident memory; printed
// against a child that renders a text of exactly the limit and one that
// renders the whole text without a limit, made in the same run. Most of what
// a render at the limit holds is the parsed template itself.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "pkg/agent/agent.h"
#include "pkg/agent/prompt_template/render_template.h"

namespace {

using tolvar::Json;
using tolvar::agent::kMaxRenderedPromptBytes;

// Peak resident memory of a child that runs `work`, in KiB.
long PeakKiB(const std::function<void()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    work();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    long kib = usage.ru_maxrss;
    (void)!write(fds[1], &kib, sizeof kib);
    _exit(0);
  }
  long kib = -1;
  close(fds[1]);
  (void)!read(fds[0], &kib, sizeof kib);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return kib;
}

}  // namespace

int main() {
  std::string many;
  for (int i = 0; i < 100000; ++i) many += "{{v}}";
  const Json value = {{"v", std::string(2048, 'x')}};
  const Json fits = {{"v", std::string(kMaxRenderedPromptBytes / 100000, 'x')}};
  (void)tolvar::agent::prompt_template::RenderTemplateValues("{{v}}", value);  // helpers registered before the forks

  const long idle = PeakKiB([] {});
  const long at_limit = PeakKiB([&] { (void)tolvar::agent::prompt_template::RenderTemplateValues(many, fits, kMaxRenderedPromptBytes); });
  const long refused = PeakKiB([&] {
    auto r = tolvar::agent::prompt_template::RenderTemplateValues(many, value, kMaxRenderedPromptBytes);
    if (r) std::fprintf(stderr, "rendered %zu bytes past the limit\n", r->size());
  });
  const long unlimited = PeakKiB([&] { (void)tolvar::agent::prompt_template::RenderTemplateValues(many, value); });
  const double limit_mib = static_cast<double>(kMaxRenderedPromptBytes) / (1 << 20);
  std::printf(
      "rendering past the %.0f MiB limit: %.1f MiB above an idle child; a text at the limit: %.1f MiB (ratio %.2f); "
      "the same render without a limit: %.1f MiB (ratio %.2f)\n",
      limit_mib, (refused - idle) / 1024.0, (at_limit - idle) / 1024.0,
      static_cast<double>(refused - idle) / static_cast<double>(at_limit - idle), (unlimited - idle) / 1024.0,
      static_cast<double>(unlimited - idle) / static_cast<double>(refused - idle));
  return refused - idle <= 4 * (at_limit - idle) ? 0 : 1;
}

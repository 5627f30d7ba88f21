// Test wrapper that stands in for a kernel lacking a sandbox feature: it
// installs a system-call filter that makes one feature fail, then runs the
// given program, which inherits the filter.
//   sandbox_denier landlock PROGRAM ARGS...  Landlock calls fail with ENOSYS
//   sandbox_denier seccomp PROGRAM ARGS...   installing a filter fails with EPERM
#include <linux/prctl.h>
#include <seccomp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: sandbox_denier landlock|seccomp PROGRAM ARGS...\n");
        return 2;
    }
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    int rc = 0;
    if (std::strcmp(argv[1], "landlock") == 0) {
        rc |= seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(landlock_create_ruleset), 0);
        rc |= seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(landlock_add_rule), 0);
        rc |= seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(landlock_restrict_self), 0);
    } else if (std::strcmp(argv[1], "seccomp") == 0) {
        rc |= seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(seccomp), 0);
        rc |= seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(prctl), 1, SCMP_A0(SCMP_CMP_EQ, PR_SET_SECCOMP));
    } else {
        std::fprintf(stderr, "sandbox_denier: unknown feature %s\n", argv[1]);
        return 2;
    }
    if (rc != 0 || seccomp_load(ctx) != 0) {
        std::fprintf(stderr, "sandbox_denier: cannot install the filter\n");
        return 1;
    }
    seccomp_release(ctx);
    ::execv(argv[2], argv + 2);
    std::fprintf(stderr, "sandbox_denier: exec %s: %s\n", argv[2], std::strerror(errno));
    return 1;
}

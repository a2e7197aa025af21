# How a check script run by ctest ends without running its check (sourced, not run). The checks'
# tests set SKIP_RETURN_CODE 77, so that ctest counts a skip as one and never as a pass.

# What this machine cannot offer (root, a mount namespace): a skip, saying why.
check_skip() {
  echo "skipped: $*"
  exit 77
}

# A tool the check needs is missing: a skip on a developer's partial machine, a failure under
# scripts/test (KOA_TEST_STRICT), which installs every tool the tests use.
check_missing_tool() {
  if [ -n "${KOA_TEST_STRICT:-}" ] && [ "$KOA_TEST_STRICT" != 0 ]; then
    echo "FAIL: $* (KOA_TEST_STRICT: scripts/test installs every tool)"
    exit 1
  fi
  check_skip "$*"
}

# An input the check makes failed to build: a failure, with what its maker said (log file $2).
check_input_failed() {
  echo "FAIL: $1; its output:"
  tail -n 40 "$2"
  exit 1
}

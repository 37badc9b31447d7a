# shellcheck shell=bash disable=SC2034  # build_jobs and test_jobs are read by the sourcing stage
# How wide a test stage builds and runs, sourced by the stages: build_jobs and test_jobs.
#
# A build takes a core a job. Most tests spend their time waiting (for discovery, for another
# process, for a timeout to pass), so they run three to a core, up to eight at once where that is
# more than the cores; on two cores that halves the stage. BRENQUIL_TEST_JOBS sets both.
cores="$(nproc)"
build_jobs="${BRENQUIL_TEST_JOBS:-$cores}"
test_jobs="${BRENQUIL_TEST_JOBS:-$((3 * cores < 8 ? 3 * cores : (cores > 8 ? cores : 8)))}"

/* Tutorial: counting events on the virtual instrument through the C interface (tdc_c.h).
 * Shown on the guide's "C and .NET" page and run as a test.
 *
 *   build/docs/tutorial_first_count_c
 */
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "tdc_c.h"

/* [callback] */
/* Filled by the counter's callback, which runs on a library thread. */
struct block {
  pthread_mutex_t mutex;
  pthread_cond_t done;
  int blocks;
  uint32_t counts[64];
  size_t channels;
};

static int on_counts(void* user, double integration_s, const uint32_t* counts, size_t channels) {
  struct block* b = user;
  (void)integration_s;
  pthread_mutex_lock(&b->mutex);
  /* The first block may cover part of an integration: keep the second, a whole one. */
  if (++b->blocks == 2) {
    b->channels = channels < 64 ? channels : 64;
    memcpy(b->counts, counts, b->channels * sizeof counts[0]);
    pthread_cond_signal(&b->done);
  }
  pthread_mutex_unlock(&b->mutex);
  return 0; /* 0: go on receiving (anything else unregisters it and reports an error) */
}
/* [callback] */

static int fail(const char* what) {
  fprintf(stderr, "%s: %s\n", what, tdc_last_error());
  return 1;
}

int main(void) {
  /* [count] */
  tdc_sim* sim = NULL;
  tdc_backend* backend = NULL;
  tdc_module* counter = NULL;
  double applied = 0;
  struct block b = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, {0}, 0};

  if (tdc_sim_install("current", 0, &sim) != TDC_OK) return fail("virtual instrument");
  if (tdc_backend_create(&backend) != TDC_OK) return fail("backend");
  if (tdc_backend_open(backend, "", 1000) != TDC_OK) return fail("open");
  if (tdc_backend_find_module(backend, TDC_MODULE_COUNTER, 0, &counter) != TDC_OK)
    return fail("counter");
  if (tdc_counter_set_integration_time(counter, 0.1, &applied) != TDC_OK)
    return fail("integration time");
  if (tdc_counter_set_callback(counter, on_counts, &b) != TDC_OK) return fail("callback");
  if (tdc_counter_set_auto_push(counter, 1) != TDC_OK) return fail("auto push");

  pthread_mutex_lock(&b.mutex);
  while (b.blocks < 2) pthread_cond_wait(&b.done, &b.mutex);
  pthread_mutex_unlock(&b.mutex);
  tdc_counter_set_auto_push(counter, 0);
  tdc_counter_set_callback(counter, NULL, NULL); /* once it returns, no call is running */

  printf("events in %g s:\n", applied);
  for (size_t ch = 0; ch < b.channels; ++ch)
    printf("  channel %zu: %lu\n", ch, (unsigned long)b.counts[ch]);
  tdc_backend_destroy(backend); /* closes the instrument; module handles end with it */
  tdc_sim_destroy(sim);
  /* [count] */
  return b.channels > 0 && b.counts[0] > 0 ? 0 : 1;
}

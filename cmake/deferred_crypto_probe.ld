/* Leaves OpenSSL's processor probe out of the executable's start-up code.
 *
 * The linked-in libcrypto calls its probe from the program's .init, at every start; the probe
 * runs CPUID instructions, and under a hypervisor each one traps (tens of microseconds in all,
 * paid by every hook call of every agent). base::prepare_crypto() runs the same probe the first
 * time anything uses libcrypto. Should the archive member be named otherwise some day, nothing
 * matches here and the probe simply runs at start again. */
SECTIONS
{
  /DISCARD/ : { *libcrypto.a:*x86_64cpuid.o(.init) }
}
INSERT BEFORE .init;

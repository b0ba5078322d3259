// French figures for the page: "42,8 Go", "300 Go", "28 ms".

const decimal = new Intl.NumberFormat('fr-FR', { maximumFractionDigits: 1 });
const whole = new Intl.NumberFormat('fr-FR', { maximumFractionDigits: 0 });

export function formatGb(value) {
  return Number.isFinite(value) ? `${decimal.format(value)} Go` : '—';
}

export function formatQuota(used, total) {
  return `${formatGb(used)} / ${formatGb(total)}`;
}

// Share used, clamped so a bad figure never draws the bar outside its track.
export function quotaRatio(used, total) {
  if (!Number.isFinite(used) || !Number.isFinite(total) || total <= 0) return 0;
  return Math.min(1, Math.max(0, used / total));
}

export function formatLatency(ms) {
  return Number.isFinite(ms) ? `${whole.format(ms)} ms` : '—';
}

// Three bands the eye reads at once: good, usable, slow.
export function latencyBand(ms) {
  if (!Number.isFinite(ms)) return 'unknown';
  if (ms < 60) return 'good';
  if (ms < 150) return 'fair';
  return 'poor';
}

// "nd-jp-01" carries the country; other ids fall back to the place name.
export function nodeBadge(node) {
  const fromId = /^[a-z]+-([a-z]{2})-/i.exec(node.id ?? '');
  if (fromId) return fromId[1].toUpperCase();
  return (node.location ?? node.name ?? '?').slice(0, 2).toUpperCase();
}

import { describe, expect, it } from 'vitest';
import { formatLatency, formatQuota, latencyBand, nodeBadge, quotaRatio } from '../../src/format.js';

describe('French figures', () => {
  it.each([
    [42.8, 300.0, '42,8 Go / 300 Go'],
    [0, 300, '0 Go / 300 Go'],
    [299.96, 300, '300 Go / 300 Go'],
    [1234.5, 2000, '1\u202f234,5 Go / 2\u202f000 Go'],
    [undefined, 300, '— / 300 Go'],
  ])('%s of %s reads %j', (used, total, text) => {
    expect(formatQuota(used, total)).toBe(text);
  });

  it.each([
    [28, '28 ms'],
    [27.6, '28 ms'],
    [NaN, '—'],
    [null, '—'],
  ])('latency %s reads %j', (ms, text) => {
    expect(formatLatency(ms)).toBe(text);
  });
});

describe('quota bar', () => {
  it.each([
    [42.8, 300, 42.8 / 300],
    [400, 300, 1],
    [-5, 300, 0],
    [10, 0, 0],
    [NaN, 300, 0],
  ])('%s of %s fills %f of the track', (used, total, ratio) => {
    expect(quotaRatio(used, total)).toBeCloseTo(ratio, 6);
  });
});

describe('node row', () => {
  it.each([
    [{ id: 'nd-jp-01', location: 'Tokyo, Japon' }, 'JP'],
    [{ id: 'local', location: 'Singapour' }, 'SI'],
    [{ id: 'x' }, '?'],
  ])('badge for %o is %s', (node, badge) => {
    expect(nodeBadge(node)).toBe(badge);
  });

  it.each([
    [18, 'good'],
    [59, 'good'],
    [60, 'fair'],
    [150, 'poor'],
    [undefined, 'unknown'],
  ])('latency %s is %s', (ms, band) => {
    expect(latencyBand(ms)).toBe(band);
  });
});

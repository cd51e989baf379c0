-- The collector's tables. Times are Unix seconds (bigint); location codes are
-- unsigned 32-bit and proto 0, 4 or 6; byte counters are unsigned 64-bit in the
-- reports and are kept as numeric, so that 2^64-1 and any sum of them stay exact.
-- Every table that grows with time is partitioned by range of its time, so that
-- retention drops whole partitions: by day for reports, raw rows and hourly
-- rollups, by month for daily rollups. The collector creates the partitions.

-- One row per stored report: its identity (sn, t) and the digest of its body,
-- which tells a re-sent report from a different one under the same identity.
CREATE TABLE reports (
  sn text NOT NULL,
  t bigint NOT NULL,
  digest text NOT NULL,
  rows integer NOT NULL,
  received timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (sn, t)
) PARTITION BY RANGE (t);

-- The reports' rows, equal locations of one report added up.
CREATE TABLE traffic_raw (
  t bigint NOT NULL,
  sn text NOT NULL,
  country bigint NOT NULL,
  prov bigint NOT NULL,
  city bigint NOT NULL,
  isp bigint NOT NULL,
  proto smallint NOT NULL,
  tcp_send numeric NOT NULL,
  tcp_recv numeric NOT NULL,
  udp_send numeric NOT NULL,
  udp_recv numeric NOT NULL
) PARTITION BY RANGE (t);

-- Rollups per location over the whole fleet; t is the start of the hour or day.
CREATE TABLE traffic_hourly (
  t bigint NOT NULL,
  country bigint NOT NULL,
  prov bigint NOT NULL,
  isp bigint NOT NULL,
  proto smallint NOT NULL,
  tcp_send numeric NOT NULL,
  tcp_recv numeric NOT NULL,
  udp_send numeric NOT NULL,
  udp_recv numeric NOT NULL,
  PRIMARY KEY (t, country, prov, isp, proto)
) PARTITION BY RANGE (t);

CREATE TABLE traffic_daily (LIKE traffic_hourly INCLUDING ALL) PARTITION BY RANGE (t);

-- Rollups per host: each host's totals over all its locations. A host's
-- traffic by location comes from the raw rows (kept for the raw retention);
-- rolling every host's every location up as well would write each report's
-- rows two more times.
CREATE TABLE host_hourly (
  t bigint NOT NULL,
  sn text NOT NULL,
  tcp_send numeric NOT NULL,
  tcp_recv numeric NOT NULL,
  udp_send numeric NOT NULL,
  udp_recv numeric NOT NULL,
  PRIMARY KEY (sn, t)
) PARTITION BY RANGE (t);

CREATE TABLE host_daily (LIKE host_hourly INCLUDING ALL) PARTITION BY RANGE (t);

-- Every host that ever reported, with the time stamp of its newest report.
CREATE TABLE hosts (
  sn text PRIMARY KEY,
  last_report bigint NOT NULL
);

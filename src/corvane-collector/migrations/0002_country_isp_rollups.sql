-- Rollups per country and per ISP over the whole fleet. The page's views
-- (a month by country or by ISP) read a few hundred rows an hour from these
-- instead of every location's.
CREATE TABLE country_hourly (
  t bigint NOT NULL,
  country bigint NOT NULL,
  tcp_send numeric NOT NULL,
  tcp_recv numeric NOT NULL,
  udp_send numeric NOT NULL,
  udp_recv numeric NOT NULL,
  PRIMARY KEY (t, country)
) PARTITION BY RANGE (t);

CREATE TABLE country_daily (LIKE country_hourly INCLUDING ALL) PARTITION BY RANGE (t);

CREATE TABLE isp_hourly (
  t bigint NOT NULL,
  isp bigint NOT NULL,
  tcp_send numeric NOT NULL,
  tcp_recv numeric NOT NULL,
  udp_send numeric NOT NULL,
  udp_recv numeric NOT NULL,
  PRIMARY KEY (t, isp)
) PARTITION BY RANGE (t);

CREATE TABLE isp_daily (LIKE isp_hourly INCLUDING ALL) PARTITION BY RANGE (t);

#!/usr/bin/perl
# Writes a network description for tests/fixtures/make_mmdb.pl with N distinct,
# non-overlapping networks (IPv4 /24s from 1.0.0.0 on, or IPv6 /48s under
# 2400::/12) carrying random codes, followed by the listed networks of an
# existing description. Random overlapping networks stop growing a database
# after some 100,000 insertions; distinct ones grow it with every network.
#
#   perl make_networks.pl --count N --ip-version 4|6 --base BASE.json --output OUT.json
use strict;
use warnings;

use Getopt::Long qw(GetOptions);
use JSON::PP ();

my ( $count, $ip_version, $base, $output );
GetOptions(
    'count=i'      => \$count,
    'ip-version=i' => \$ip_version,
    'base=s'       => \$base,
    'output=s'     => \$output,
) or die "usage: see the comment at the top of $0\n";
die "--count, --ip-version, --base and --output are required\n"
  unless $count && $ip_version && $base && $output;

open( my $in, '<', $base ) or die "cannot read $base: $!\n";
my $desc = JSON::PP->new->decode( do { local $/; <$in> } );
close $in;

srand(1);
my @networks;
for my $i ( 0 .. $count - 1 ) {
    my $network =
      $ip_version == 4
      ? sprintf( '%d.%d.%d.0/24', 1 + ( $i >> 16 ), ( $i >> 8 ) & 255, $i & 255 )
      : sprintf( '%x:%x:%x::/48', 0x2400 + ( $i >> 32 ), ( $i >> 16 ) & 0xffff, $i & 0xffff );
    push @networks,
      {
        network => $network,
        record  => {
            country      => int( rand(281) ),
            prov         => int( rand(35) ),
            isp          => int( rand(2497) ),
            base_station => int( rand(1000) ),
        }
      };
}
# The listed networks go last: they win where they overlap.
$desc->{networks} = [ @networks, @{ $desc->{networks} // [] } ];

open( my $out, '>', $output ) or die "cannot write $output: $!\n";
print {$out} JSON::PP->new->canonical->encode($desc);
close $out or die "cannot write $output: $!\n";

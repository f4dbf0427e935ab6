#pragma once
// The ten per-customer families. They are written straight to text at every scrape
// (customer_series.cc: Collector::UpdateCustomerMetrics and WriteCustomerSeries)
// rather than kept as client-library vectors, and their names are reserved in the
// registry at registration (collector.cc), so a clash is still found there.

namespace portwarden::metrics {

// The per-customer catalogue entries, in catalogue order.
struct CustomerFamily {
  const char* name;
  const char* help;
  const char* type;
};
inline constexpr CustomerFamily kCustomerFamilies[] = {
    {"cgnat_customer_active_connections_total", "Current number of active connections per customer", "gauge"},
    {"cgnat_customer_connections_hwm_overall_total", "High water mark of connections since application start", "gauge"},
    {"cgnat_customer_connections_hwm_scrape_interval_total", "High water mark of connections since last scrape",
     "gauge"},
    {"cgnat_customer_unique_ports_in_use_total",
     "Current number of unique translated source ports in use (actual PBA utilization)", "gauge"},
    {"cgnat_customer_unique_ports_hwm_overall_total", "High water mark of unique ports since application start",
     "gauge"},
    {"cgnat_customer_unique_ports_hwm_scrape_interval_total", "High water mark of unique ports since last scrape",
     "gauge"},
    {"cgnat_customer_port_allowance_total", "Configured PBA port limit per customer", "gauge"},
    {"cgnat_customer_port_utilization_ratio",
     "Port utilization as ratio of unique ports to PBA limit (the actual CGNAT constraint)", "gauge"},
    {"cgnat_customer_port_exhaustions_overall_total", "Total number of times customer reached their PBA limit",
     "counter"},
    {"cgnat_customer_connections_per_second", "Connection rate per second over the last minute", "gauge"},
};

}  // namespace portwarden::metrics
